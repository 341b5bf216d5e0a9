// MString: the one text type of both programs, and MBaseStream: the byte
// stream every serialiser writes to and reads from.
//
// MString holds UTF-16 code units with an explicit length in a buffer of
// exactly Length() + 1 units (the last one 0); an empty string holds no
// buffer. Copies are deep. A string is not synchronised: one thread uses it at
// a time, and threads exchange text by copying it.
//
// The first string constructed empty or from wide text sets the process
// locale to the user's default; ToLower and FromDouble follow that locale.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The abstract byte stream. Implementations: MStream (memory) and
// MFileStream (an open file).
class MBaseStream {
 public:
  virtual ~MBaseStream() = default;
  // True when all count bytes were accepted.
  virtual bool Write(const void* bytes, int32_t count) = 0;
  // Moves to position (from the start); the new position, or -1 when refused.
  virtual int64_t Seek(int64_t position) = 0;
  virtual int64_t Position() = 0;
  virtual int64_t Size() = 0;
  // Bytes delivered (0..count), or -1 for a refused request.
  virtual int32_t Read(void* destination, int32_t count) = 0;
};

// Units before the terminator; 0 for null.
uint32_t WideLength(const char16_t* text);

class MString {
 public:
  // The reader refuses string bodies of this many bytes or more.
  static constexpr int32_t kMaxBodyBytes = 10'000'000;

  MString();
  MString(const char16_t* text);  // NUL-terminated UTF-16, may be null
  MString(const char* ansi);      // NUL-terminated narrow text, may be null
  MString(const MString& other);
  MString(MString&& other) noexcept;
  MString& operator=(const MString& other);
  MString& operator=(MString&& other) noexcept;
  ~MString();

  // Exact conversions at the boundary to file names, JSON and terminals.
  static MString FromUtf8(std::string_view utf8);
  static MString FromUnits(const char16_t* units, uint32_t count);  // may hold U+0000
  std::string ToUtf8() const;
  std::u16string_view View() const { return {CStr(), length_}; }

  void Assign(const MString& other);
  void Assign(const char16_t* text);
  void AssignAnsi(const char* ansi);

  // Never null: an empty string yields a static empty text.
  const char16_t* CStr() const;
  uint32_t Length() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }

  void Append(const MString& other);
  void Append(const char16_t* text);
  void AppendChar(char16_t unit);  // the unit 0 is ignored
  MString SubStr(uint32_t start, uint32_t count) const;
  MString Trim() const;
  void ToLower();
  MString Replace(const MString& pattern, const MString& replacement, bool all) const;

  int32_t Find(const MString& pattern, uint32_t from) const;  // index or -1
  bool Equals(const MString& other) const;
  bool Equals(const char16_t* text) const;
  int32_t Compare(const MString& other) const;
  bool Less(const MString& other) const { return Compare(other) < 0; }
  bool Greater(const MString& other) const { return Compare(other) > 0; }

  static MString FromInt64(int64_t value);
  static MString FromDouble(double value);
  int64_t ToInt64() const;
  double ToDouble() const;
  bool IsInteger(bool hex) const;
  bool IsReal() const;

  // The string body: a signed 32-bit byte count, then the UTF-16LE units
  // with one terminating zero unit (nothing for an empty string).
  bool WriteTo(MBaseStream& stream) const;
  bool ReadFrom(MBaseStream& stream);
  uint32_t Checksum() const;

  friend bool operator==(const MString& a, const MString& b) { return a.Equals(b); }
  friend bool operator<(const MString& a, const MString& b) { return a.Less(b); }

 private:
  // Replaces the content by count units (exactly sized, terminated).
  void SetUnits(const char16_t* units, uint32_t count);
  // Appends count units (exactly sized again); empty on allocation failure.
  void AppendUnits(const char16_t* units, uint32_t count);

  std::unique_ptr<char16_t[]> text_;
  uint32_t length_ = 0;
};

MString operator+(const MString& left, const MString& right);
MString operator+(const MString& left, const char16_t* right);
MString operator+(const char16_t* left, const MString& right);

// Helpers shared by the tests: a temporary folder per test, byte literals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krn_test {

// A fresh folder under the system's temporary folder, removed with
// everything below it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }  // no trailing '/'
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "01 0a FF" -> {0x01, 0x0a, 0xff}; blanks and '|' are ignored.
std::vector<uint8_t> Hex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

std::vector<uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace krn_test

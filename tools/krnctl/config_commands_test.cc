// krnctl's configuration commands run as a real process on a data folder of
// their own: what each stores, the window's rules, and the refusals that
// leave Config.bin untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "configurator/config_document.h"
#include "platform/filesystem.h"
#include "tests/test_support.h"

namespace {

using Outcome = krn_test::ProgramOutcome;

// Each test runs on its own empty data and work folders. Because KRN_DATA_DIR points at data,
// every krnctl run reads and writes Config.bin only there.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  // Runs the built krnctl as a separate process, so exit codes, stdout and stderr are checked
  // exactly as a user would see them.
  Outcome Krnctl(const std::vector<std::string>& args) { return krn_test::RunProgram(KRNCTL_PATH, args); }

  // Creates a real folder under work, because the commands keep only folders that exist. The path
  // is returned even when creation failed, and the EXPECT names it.
  std::string Folder(const std::string& name) {
    const std::string path = work.File(name);
    EXPECT_TRUE(platform::CreateFolder(path)) << path;
    return path;
  }

  std::string ConfigPath() const { return data.Path() + "/Config.bin"; }
  // The raw bytes are compared before and after a refusal, which proves the file is unchanged down
  // to the byte and not just equivalent after decoding.
  std::vector<uint8_t> ConfigBytes() const { return krn_test::ReadWholeFile(ConfigPath()); }
  bool ConfigExists() const { return platform::EntryExists(ConfigPath()); }

  // The stored document, loaded as the service loads it.
  bool Load(MVarArray& tree) const { return tree.LoadFromFile(MString::FromUtf8(ConfigPath())); }

  // A refusal: exit code 1, one line on stderr, the file as it was.
  void ExpectRefused(const std::vector<std::string>& args, const std::string& words) {
    // The file is snapshotted first. If there was no document, a refusal must not create one; if
    // there was, the bytes must match afterwards.
    const bool existed = ConfigExists();
    const std::vector<uint8_t> before = existed ? ConfigBytes() : std::vector<uint8_t>();
    const Outcome run = Krnctl(args);
    EXPECT_EQ(run.code, 1) << args[0] << " " << run.err;
    // Exactly one newline on stderr means the refusal is a single line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << run.err;
    EXPECT_EQ(ConfigExists(), existed);
    if (existed) {
      EXPECT_EQ(ConfigBytes(), before);
    }
  }

  krn_test::TempDir data;
  krn_test::TempDir work;
  // Declared after data, because members are constructed in declaration order and data.Path() must
  // already exist here.
  krn_test::ScopedEnv env{"KRN_DATA_DIR", data.Path().c_str()};
};

// Converts a stored variant to UTF-8 so stored lists can be compared as plain strings.
std::string S(const MVariant& value) { return value.ToString().ToUtf8(); }

// Help at every command level, whether asked with --help or -h, exits 0, prints usage on stdout,
// writes nothing to stderr, and never creates Config.bin.
TEST_F(ConfigCommandsTest, EveryCommandHasItsHelp) {
  const std::vector<std::vector<std::string>> calls = {
      {"show", "--help"}, {"server", "--help"}, {"dir", "--help"},   {"dir", "add", "--help"},
      {"client", "--help"}, {"client", "add", "-h"}, {"log", "--help"}, {"--help"}};
  for (const auto& call : calls) {
    const Outcome run = Krnctl(call);
    EXPECT_EQ(run.code, 0) << call[0];
    EXPECT_NE(run.out.find("usage: krnctl"), std::string::npos) << call[0];
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  EXPECT_FALSE(ConfigExists());
}

// A missing Config.bin is not an error for show: it exits 0 and says so. A damaged file, by
// contrast, makes show exit 1.
TEST_F(ConfigCommandsTest, ShowWithoutADocumentSaysSo) {
  const Outcome run = Krnctl({"show"});
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("missing: nothing is configured"), std::string::npos) << run.out;
}

TEST_F(ConfigCommandsTest, ServerPortsAreClampedAsTheWindowClampsThem) {
  // Out-of-range numbers clamp instead of failing: 0 becomes 1, 70000 becomes 65535, and 4321
  // stays 4321. Every run rewrites the same document.
  const std::pair<const char*, int32_t> cases[] = {{"0", 1}, {"70000", 65535}, {"4321", 4321}};
  for (const auto& [text, stored] : cases) {
    const Outcome run = Krnctl({"server", "--port", text});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "saved " + ConfigPath() + "\n");
    MVarArray tree;
    ASSERT_TRUE(Load(tree));
    const MVariant& port = tree.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value;
    // The port must be stored as an integer variant, not as the text that was typed.
    EXPECT_EQ(port.Type(), mvtInt);
    EXPECT_EQ(port.ToInt(), stored) << text;
  }
}

// Round 0 runs with no Config.bin, so the refusals must not create one. A client is then added,
// and round 1 repeats the same refusals against an existing file that must stay byte-identical.
TEST_F(ConfigCommandsTest, BadPortsAndFoldersAreRefusedWithNothingWritten) {
  const std::string file = work.File("plain.txt");
  krn_test::WriteWholeFile(file, {1});
  // Without a document first, then with one.
  for (int round = 0; round < 2; ++round) {
    ExpectRefused({"server", "--port", ""}, "not a port number");
    ExpectRefused({"server", "--port", "12ab"}, "not a port number");
    // Text too long to parse as a number is refused outright, unlike 70000, which parses and is
    // clamped.
    ExpectRefused({"server", "--port", "99999999999"}, "not a port number");
    ExpectRefused({"server", "--port", "4321", "--storage", work.File("missing")}, "no such folder");
    ExpectRefused({"server", "--port", "4321", "--storage", "relative/dir"}, "not an absolute path");
    ExpectRefused({"dir", "add", work.File("missing")}, "no such folder");
    ExpectRefused({"dir", "add", file}, "not a folder");
    ExpectRefused({"dir", "remove", work.File("never")}, "not a watched folder");
    ExpectRefused({"client", "add", "nas1", "port"}, "not a port number");
    // A host made only of whitespace trims to empty and is refused.
    ExpectRefused({"client", "add", " \t ", "4321"}, "empty");
    ExpectRefused({"client", "remove", "unknown"}, "unknown host");
    if (round == 0) {
      ASSERT_EQ(Krnctl({"client", "add", "nas1", "4321"}).code, 0);
    }
  }
}

// Command-line misuse exits with 2, unlike refusals, which exit with 1. The cases cover a missing
// value, a repeated or unknown option, an unknown subcommand or speed name, a non-numeric -n and
// extra words. None of them creates the file.
TEST_F(ConfigCommandsTest, WrongCommandLinesExitWithTwo) {
  const std::vector<std::vector<std::string>> calls = {
      {"server"}, {"server", "--port"}, {"server", "--port", "1", "--port", "2"}, {"server", "--bogus", "1"},
      {"dir"},    {"dir", "add"},       {"dir", "move", "/"},                     {"client", "add", "nas1"},
      {"client", "add", "nas1", "1", "--speed", "fast"}, {"log", "-n", "x"},      {"log", "extra"},
      {"show", "extra"}};
  for (const auto& call : calls) {
    const Outcome run = Krnctl(call);
    EXPECT_EQ(run.code, 2) << call[0] << " " << call.size();
  }
  EXPECT_FALSE(ConfigExists());
}

TEST_F(ConfigCommandsTest, FoldersFollowTheWindowsRules) {
  const std::string docs = Folder("docs");
  const std::string src = Folder("src");
  // A new folder gets the defaults of a new grid row; the warning follows
  // because no server receives the files.
  Outcome run = Krnctl({"dir", "add", docs});
  ASSERT_EQ(run.code, 0) << run.err;
  // The warning goes to stderr while the command still succeeds; it appears because no backup
  // server has been added yet.
  EXPECT_NE(run.err.find("krnctl: warning: "), std::string::npos);
  // Input is trimmed and lower-cased only in A-Z. " Debug;OBJ;ТЕМП " becomes "debug;obj;ТЕМП",
  // keeping the Cyrillic name as given, "\tTMP " becomes "tmp", and the trailing '/' on src is
  // dropped.
  run = Krnctl({"dir", "add", src + "/", "--ignore-files", " Debug;OBJ;ТЕМП ", "--ignore-exts", "\tTMP "});
  ASSERT_EQ(run.code, 0) << run.err;
  // Adding again changes only the list given.
  ASSERT_EQ(Krnctl({"dir", "add", docs, "--ignore-exts", "Bak"}).code, 0);

  MVarArray tree;
  ASSERT_TRUE(Load(tree));
  MVarArray& dirs = tree.Child(MVariant(u"Dirs"));
  ASSERT_EQ(dirs.Count(), 2);
  // Each watched folder is a child of Dirs, keyed by its absolute path.
  MVarArray& first = dirs.Child(MVariant(MString::FromUtf8(docs)));
  EXPECT_EQ(S(first.Child(MVariant(u"IgnoreFiles")).Value), "release;debug;.svn;__history;__recovery");
  EXPECT_EQ(S(first.Child(MVariant(u"IgnoreExts")).Value), "bak");
  MVarArray& second = dirs.Child(MVariant(MString::FromUtf8(src)));  // stored without the trailing '/'
  EXPECT_EQ(S(second.Child(MVariant(u"IgnoreFiles")).Value), "debug;obj;ТЕМП");
  EXPECT_EQ(S(second.Child(MVariant(u"IgnoreExts")).Value), "tmp");

  ASSERT_EQ(Krnctl({"dir", "remove", docs}).code, 0);
  ASSERT_TRUE(Load(tree));
  EXPECT_EQ(tree.Child(MVariant(u"Dirs")).Count(), 1);
}

// Each case checks the port, stored as the client node's own integer value, and the speed, stored
// as its Speed child. Without --speed the stored speed is 1000000, the same as "1mb"; "max" stores
// 0 and "100kb" stores 100000.
TEST_F(ConfigCommandsTest, ClientsFollowTheWindowsRules) {
  struct Case {
    std::vector<std::string> args;
    const char* host;
    int32_t port;
    int32_t speed;
  } const cases[] = {
      {{"client", "add", " nas1 ", "4321"}, "nas1", 4321, 1000000},
      {{"client", "add", "10.0.0.5", "0", "--speed", "max"}, "10.0.0.5", 1, 0},
      {{"client", "add", "big", "99999", "--speed", "100kb"}, "big", 65535, 100000},
      {{"client", "add", "nas1", "5000", "--speed", "1mb"}, "nas1", 5000, 1000000},  // changes nas1
  };
  // The last case reuses nas1, so it changes that entry in place and the count below stays 3.
  for (const Case& c : cases) {
    const Outcome run = Krnctl(c.args);
    ASSERT_EQ(run.code, 0) << run.err;
    // stderr stays empty because no folders are watched, so the warning about folders without
    // servers does not apply.
    EXPECT_TRUE(run.err.empty()) << run.err;
    MVarArray tree;
    ASSERT_TRUE(Load(tree));
    MVarArray& client = tree.Child(MVariant(u"Clients")).Child(MVariant(MString::FromUtf8(c.host)));
    EXPECT_EQ(client.Value.Type(), mvtInt);
    EXPECT_EQ(client.Value.ToInt(), c.port) << c.host;
    EXPECT_EQ(client.Child(MVariant(u"Speed")).Value.ToInt(), c.speed) << c.host;
  }
  MVarArray tree;
  ASSERT_TRUE(Load(tree));
  EXPECT_EQ(tree.Child(MVariant(u"Clients")).Count(), 3);
  // The host is trimmed before lookup, so " big " finds "big".
  ASSERT_EQ(Krnctl({"client", "remove", " big "}).code, 0);
  ASSERT_TRUE(Load(tree));
  EXPECT_EQ(tree.Child(MVariant(u"Clients")).Count(), 2);
}

// Pins the exact show layout: two-space indents, the default ignore lists of a new folder, and
// each server's speed as its number followed by a label.
TEST_F(ConfigCommandsTest, ShowPrintsWhatIsStored) {
  const std::string root = Folder("store");
  const std::string docs = Folder("docs");
  ASSERT_EQ(Krnctl({"server", "--port", "5000", "--storage", root}).code, 0);
  ASSERT_EQ(Krnctl({"dir", "add", docs}).code, 0);
  ASSERT_EQ(Krnctl({"client", "add", "nas1", "4321", "--speed", "100kb"}).code, 0);
  const Outcome run = Krnctl({"show"});
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Config.bin: " + ConfigPath() +
                         "\n"
                         "Backup server on this computer\n"
                         "  port: 5000\n"
                         "  storage root: " +
                         root +
                         "\n"
                         "Watched folders: 1\n"
                         "  " +
                         docs +
                         "\n"
                         "    ignore files: release;debug;.svn;__history;__recovery\n"
                         "    ignore extensions: tmp;obj;tds;ild;ils;ilf;ilc\n"
                         "Backup servers: 1\n"
                         "  nas1 port 4321, speed 100000 (100 килобайт в секунду)\n");
}

// A storage root deleted between saves is dropped by the next save, even though that command
// touches only clients. The port is kept. FindChild returning a negative index means the child is
// absent.
TEST_F(ConfigCommandsTest, AStorageRootThatWentAwayIsDroppedAtTheNextSave) {
  const std::string root = Folder("store");
  ASSERT_EQ(Krnctl({"server", "--port", "5000", "--storage", root}).code, 0);
  ASSERT_TRUE(platform::RemoveFolder(root));
  ASSERT_EQ(Krnctl({"client", "add", "nas1", "4321"}).code, 0);
  MVarArray tree;
  ASSERT_TRUE(Load(tree));
  EXPECT_LT(tree.Child(MVariant(u"Server")).FindChild(MVariant(u"StorageRoot"), false), 0);
  EXPECT_EQ(tree.Child(MVariant(u"Server")).Child(MVariant(u"Port")).Value.ToInt(), 5000);
}

TEST_F(ConfigCommandsTest, ADamagedDocumentIsNeverOverwritten) {
  // A few bytes that the reader cannot decode. Adding to such a file is refused, and the file is
  // left as it was.
  krn_test::WriteWholeFile(ConfigPath(), {0x20, 0, 0, 0, 7});
  ExpectRefused({"client", "add", "nas1", "4321"}, "cannot be read");
  EXPECT_EQ(Krnctl({"show"}).code, 1);
}

// Without ServiceLog.txt, log exits 1. The log is written newest first, from message 30 down to 1.
// "-n 2" prints the first two lines in file order, the default prints 20, and a count above 30
// prints the whole file unchanged.
TEST_F(ConfigCommandsTest, LogPrintsTheNewestMessagesFirst) {
  Outcome missing = Krnctl({"log"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("no service log yet"), std::string::npos) << missing.err;
  std::string log;
  for (int i = 30; i >= 1; --i) log += "02.01.2027 10:00:" + std::to_string(i) + " > сообщение " + std::to_string(i) + "\n";
  krn_test::WriteWholeFile(data.Path() + "/ServiceLog.txt", std::vector<uint8_t>(log.begin(), log.end()));
  Outcome run = Krnctl({"log", "-n", "2"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "02.01.2027 10:00:30 > сообщение 30\n02.01.2027 10:00:29 > сообщение 29\n");
  run = Krnctl({"log"});
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 20);
  run = Krnctl({"log", "-n", "100"});
  EXPECT_EQ(run.out, log);
}

}  // namespace

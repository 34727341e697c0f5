#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "support/fixed_environment.h"

namespace ostrel {
namespace {

using ::ostrel::testing::fixedEnvironment;

// A credentials directory as systemd makes one, removed with the test.
class CredentialsDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/ostrel-credentials-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void writePassword(const std::string& content) {
    // The stream is a temporary, closed and so flushed at the end of this statement; the file is
    // complete before a test reads it. Binary mode keeps the bytes as given.
    std::ofstream(dir_ + "/mqtt-password", std::ios::binary) << content;
  }
  std::string dir_;
};

// One file: content is what is written byte for byte, password what must come out of it.
struct FileCase {
  const char* label;
  std::string content;
  std::string password;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.label;
}

class CredentialFileTest : public CredentialsDirectory,
                           public ::testing::WithParamInterface<FileCase> {};

// The file's one line is the password, its line end dropped; it wins over OSTREL_PASSWORD.
TEST_P(CredentialFileTest, IsThePassword) {
  writePassword(GetParam().content);
  const auto read = readCredentials(fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_},
                                                      {"OSTREL_USERNAME", "pi"},
                                                      {"OSTREL_PASSWORD", "from-variable"}}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->username, "pi");
  EXPECT_EQ(read->password, GetParam().password);
  EXPECT_EQ(read->passwordSource, "credential mqtt-password");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredentialFileTest,
    ::testing::Values(FileCase{"LineFeed", "s3cret\n", "s3cret"},
                      FileCase{"CarriageReturnLineFeed", "s3cret\r\n", "s3cret"},
                      FileCase{"NoLineEnd", "s3cret", "s3cret"},
                      FileCase{"OnlyOneLineEndDropped", "s3cret\n\n", "s3cret\n"},
                      FileCase{"BlanksKept", " s3 cret \n", " s3 cret "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Credentials, FromTheVariablesEmptyCountingAsUnset) {
  auto read =
      readCredentials(fixedEnvironment({{"OSTREL_USERNAME", "pi"}, {"OSTREL_PASSWORD", "pw"}}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->username, "pi");
  EXPECT_EQ(read->password, "pw");
  EXPECT_EQ(read->passwordSource, "OSTREL_PASSWORD");

  // Empty variables leave both optionals without a value, unlike the empty credential file, which
  // sets an empty password.
  read = readCredentials(fixedEnvironment({{"OSTREL_USERNAME", ""}, {"OSTREL_PASSWORD", ""}}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->username);
  EXPECT_FALSE(read->password);
}

// A directory without the credential leaves OSTREL_PASSWORD in force.
TEST_F(CredentialsDirectory, WithoutTheFileTheVariableHolds) {
  const auto read = readCredentials(
      fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_}, {"OSTREL_PASSWORD", "from-variable"}}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->password, "from-variable");
}

// An empty credential, or one of a line end alone, is no password, as an empty variable is:
// OSTREL_PASSWORD holds, or there is none.
TEST_F(CredentialsDirectory, EmptyFileCountsAsNoPassword) {
  for (const char* content : {"", "\n", "\r\n"}) {
    writePassword(content);
    auto read = readCredentials(
        fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_}, {"OSTREL_PASSWORD", "from-variable"}}));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->password, "from-variable");
    EXPECT_EQ(read->passwordSource, "OSTREL_PASSWORD");
    read = readCredentials(fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_}}));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(read->password);
    EXPECT_EQ(read->passwordSource, "");
  }
}

struct PresentCase {
  const char* label;
  void (*make)(const std::string& path);  // puts something at `path` that cannot be read
  std::string reason;  // the error's text after "credential mqtt-password: ", <path> the path
};

void PrintTo(const PresentCase& c, std::ostream* os) {
  *os << c.label;
}

class UnreadableCredentialTest : public CredentialsDirectory,
                                 public ::testing::WithParamInterface<PresentCase> {};

// A name that is there and cannot be read is a configuration error that names it, never a
// silent fall back to OSTREL_PASSWORD or to no password.
TEST_P(UnreadableCredentialTest, IsAConfigurationError) {
  const std::string path = dir_ + "/mqtt-password";
  GetParam().make(path);
  const auto read = readCredentials(
      fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_}, {"OSTREL_PASSWORD", "from-variable"}}));
  ASSERT_FALSE(read) << "read, password " << read->password.value_or("none");
  EXPECT_EQ(read.error().kind(), ErrorKind::kConfiguration);
  std::string reason = GetParam().reason;
  reason.replace(reason.find("<path>"), 6, path);
  EXPECT_EQ(read.error().text(), "credential mqtt-password: " + reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableCredentialTest,
    ::testing::Values(
        PresentCase{"DanglingLink",
                    [](const std::string& path) {
                      ASSERT_EQ(::symlink("/nonexistent/mqtt-password", path.c_str()), 0);
                    },
                    "cannot open <path>: a link to /nonexistent/mqtt-password, which does not "
                    "exist"},
        PresentCase{
            "LinkLoop",
            [](const std::string& path) { ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0); },
            "cannot open <path>: too many levels of symbolic links"},
        // Opening a pipe for reading would wait for a writer for ever.
        PresentCase{"Pipe",
                    [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                    "cannot read <path>: not a regular file"}),
    [](const auto& info) { return std::string(info.param.label); });

// A credential that is there and cannot be read is an error naming it, not a silent fallback.
TEST_F(CredentialsDirectory, UnreadableFileIsAnError) {
  // A directory in the file's place fails to read even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directory(dir_ + "/mqtt-password");  // read() fails: EISDIR
  const auto read = readCredentials(
      fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_}, {"OSTREL_PASSWORD", "from-variable"}}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "credential mqtt-password: cannot read " + dir_ + "/mqtt-password: is a directory");
}

TEST_F(CredentialsDirectory, TooLongPasswordIsRefusedWithoutShowingIt) {
  writePassword(std::string(kMaxCredentialLength, 'p') + "q\n");
  const auto read = readCredentials(fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_}}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "credential mqtt-password: " + dir_ +
                                     "/mqtt-password: longer than the 65535 bytes an MQTT "
                                     "CONNECT carries");
  writePassword(std::string(kMaxCredentialLength, 'p') + "\n");
  EXPECT_TRUE(readCredentials(fixedEnvironment({{"CREDENTIALS_DIRECTORY", dir_}})));
}

TEST(Credentials, TooLongUserName) {
  const auto read = readCredentials(
      fixedEnvironment({{"OSTREL_USERNAME", std::string(kMaxCredentialLength + 1, 'u')}}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "OSTREL_USERNAME: longer than the 65535 bytes an MQTT CONNECT carries");
}

}  // namespace
}  // namespace ostrel

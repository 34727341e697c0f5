#pragma once
// Certificates for the TLS tests, made with the `openssl` command when a test suite starts: a
// test CA, broker certificates signed by it (good, for another name, expired, with a key too
// weak to trust), one from a CA nobody trusts, and a client certificate; a second CA with a
// broker and a client certificate of its own, for trust rotated on disk; and the client key
// again, encrypted. All EC P-256 but the weak one, so that making them takes little time.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ostrel::testing {

struct CertAndKey {
  std::string cert;  // PEM file
  std::string key;   // PEM file
};

class TestPki;

// The certificates of this test process, made at the first call and removed at its exit; null
// when they could not be made, with the reason in `whyNot`.
const TestPki* sharedTestPki(std::string* whyNot);

class TestPki {
 public:
  // Makes every file in a new temporary directory, or says why it could not.
  static std::expected<std::unique_ptr<TestPki>, std::string> create();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caFile;    // the test CA's certificate
  std::string caDir;     // a hashed directory holding the test CA's certificate
  CertAndKey ca;         // the test CA itself, to sign more with
  CertAndKey broker;     // for localhost, 127.0.0.1 and ::1
  CertAndKey otherName;  // for broker.invalid alone
  CertAndKey expired;    // for localhost, 127.0.0.1 and ::1, no longer valid
  CertAndKey unknownCa;  // for localhost, 127.0.0.1 and ::1, from a CA the tests never trust
  CertAndKey client;     // a client certificate from the test CA
  CertAndKey weakKey;    // for localhost, 127.0.0.1 and ::1, with an RSA key of 1024 bits
  // The client key encrypted with kEncryptedKeyPassPhrase (openssl pkey -aes256).
  std::string encryptedClientKey;
  static constexpr char kEncryptedKeyPassPhrase[] = "ostrel-test-pass";
  // A second CA, and a broker certificate (for localhost, 127.0.0.1 and ::1) and a client
  // certificate from it: what a rotation on disk replaces the first ones with.
  CertAndKey nextCa;
  CertAndKey nextBroker;
  CertAndKey nextClient;

 private:
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// A PEM file written over in place (the same inode) with `text`, as long as what it held, and
// its times of access and of writing set back as they were, as a restore from a backup may
// leave it: only its inode's change time tells. Fails, saying why, when the lengths differ, the
// file cannot be written, or its inode, size or time of writing show the change.
std::expected<void, std::string> rewriteInPlaceKeepingTimes(const std::string& path,
                                                            const std::string& text);

// The PEM files at `a` and at `b` as texts of one length: text after a PEM block's end is no part
// of it, so line ends are added to the shorter.
std::pair<std::string, std::string> pemTextsOfOneLength(const std::string& a, const std::string& b);

}  // namespace ostrel::testing

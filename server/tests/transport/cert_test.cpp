#include "transport/cert.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_server::cert {
namespace {

using ostrel_core::test::to_hex;
using ostrel_core::test::TempDir;
using ostrel_core::test::write_file;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

TEST(ServerCert, CreatesThenLoadsTheSamePair) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";  // missing parents are created
  auto first = ServerCert::load_or_create(dir);
  ASSERT_TRUE(first.has_value()) << ostrel_core::report(first.error());
  ASSERT_EQ(first->certificates.size(), 1u);
  EXPECT_FALSE(first->private_key.empty());

  struct stat st {};
  ASSERT_EQ(::stat((dir / kKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string hex = first->fingerprint_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->fingerprint, fingerprint_of(first->certificates[0]));

  auto second = ServerCert::load_or_create(dir);
  ASSERT_TRUE(second.has_value()) << ostrel_core::report(second.error());
  EXPECT_EQ(second->fingerprint_hex(), hex);
  EXPECT_EQ(second->certificates, first->certificates);
  EXPECT_EQ(second->private_key, first->private_key);
}

TEST(ServerCert, GeneratedFilesAreWhatOpensslReads) {
  TempDir tmp;
  auto c = ServerCert::load_or_create(tmp.path());
  ASSERT_TRUE(c.has_value());
  const auto cert = (tmp.path() / kCertFile).string();
  const auto key = (tmp.path() / kKeyFile).string();
  EXPECT_NE(run("openssl x509 -noout -ext subjectAltName -in " + cert).find("DNS:ostrel-server"),
            std::string::npos);
  // The fingerprint covers exactly the DER that openssl sees, with the context in front.
  const auto der = tmp.path() / "cert.der";
  const auto input = tmp.path() / "fp-input";
  run("openssl x509 -outform DER -in " + cert + " -out " + der.string());
  write_file(input, std::string(kFingerprintContext) + slurp(der));
  EXPECT_EQ(run("b3sum --no-names " + input.string()), c->fingerprint_hex() + "\n");
  EXPECT_NE(run("openssl pkey -noout -text -in " + key + " 2>&1").find("prime256v1"), std::string::npos);
}

TEST(ServerCert, KeyFileIsNeverWiderThan0600) {
  // The mode is given when the file is created, not masked in later: with no umask at all the
  // key is still 0600 and the certificate 0644.
  TempDir tmp;
  const mode_t old = ::umask(0);
  auto c = ServerCert::load_or_create(tmp.path());
  ::umask(old);
  ASSERT_TRUE(c.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / kKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path() / kCertFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ServerCert, RefusesALoneCertificateNamingTheMissingKey) {
  TempDir tmp;
  ASSERT_TRUE(ServerCert::load_or_create(tmp.path()).has_value());
  const std::string kept = slurp(tmp.path() / kCertFile);
  std::filesystem::remove(tmp.path() / kKeyFile);
  auto r = ServerCert::load_or_create(tmp.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CertErrorKind::Io);
  EXPECT_EQ(ostrel_core::report(r.error()), "could not access `" + (tmp.path() / kKeyFile).string() +
                                                "`\n  caused by: No such file or directory (os error 2)");
  EXPECT_EQ(slurp(tmp.path() / kCertFile), kept);  // untouched: clients pinned it
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kKeyFile));
}

// The key is written before the certificate, each through a temporary file renamed into place,
// so whatever a first start leaves when it stops partway, the next start succeeds: a lone key
// (which no client can have pinned) or a stale temporary file is replaced.
TEST(ServerCert, AnInterruptedFirstStartLeavesAStartableState) {
  struct Case {
    const char* name;
    std::string_view blocked;
    bool key_left;
  };
  const Case cases[] = {
      {"stopped before the key was in place", "server-key.pem.tmp", false},
      {"stopped between the two files", "server-cert.pem.tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A directory where the temporary file goes makes that write fail, as a crash would stop it.
    std::filesystem::create_directory(tmp.path() / c.blocked);
    auto failed = ServerCert::load_or_create(tmp.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), CertErrorKind::Io);
    EXPECT_EQ(std::filesystem::exists(tmp.path() / kKeyFile), c.key_left);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / kCertFile));

    std::filesystem::remove(tmp.path() / c.blocked);
    write_file(tmp.path() / "server-cert.pem.tmp", "half a certificate");  // a stale leftover
    auto next = ServerCert::load_or_create(tmp.path());
    ASSERT_TRUE(next.has_value()) << ostrel_core::report(next.error());
    auto again = ServerCert::load_or_create(tmp.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->fingerprint, next->fingerprint);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"server-cert.pem", "server-key.pem"}));
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / kKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ServerCert, ReplacingALoneKeyWarnsThatTheFingerprintChanges) {
  TempDir tmp;
  write_file(tmp.path() / kKeyFile, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ostrel_core::test::LogCapture log;
  auto made = ServerCert::load_or_create(tmp.path());
  ASSERT_TRUE(made.has_value()) << ostrel_core::report(made.error());
  const auto lines = log.containing("the server's fingerprint changes");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find((tmp.path() / kKeyFile).string()), std::string::npos) << lines[0];
  // A first start and a later load say nothing of the kind.
  ASSERT_TRUE(ServerCert::load_or_create(tmp.path()).has_value());
  TempDir fresh;
  ASSERT_TRUE(ServerCert::load_or_create(fresh.path()).has_value());
  EXPECT_EQ(log.containing("fingerprint changes").size(), 1u);
}

// An empty directory is the working directory: nothing to create, the files land there.
TEST(ServerCert, AnEmptyDirectoryIsTheWorkingDirectory) {
  TempDir tmp;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto made = ServerCert::load_or_create("");
  auto loaded = ServerCert::load_or_create("");
  std::filesystem::current_path(before);
  ASSERT_TRUE(made.has_value()) << ostrel_core::report(made.error());
  ASSERT_TRUE(loaded.has_value()) << ostrel_core::report(loaded.error());
  EXPECT_EQ(loaded->fingerprint, made->fingerprint);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / kKeyFile));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / kCertFile));
}

TEST(ServerCert, RefusesStoredFilesWithoutTheirBlock) {
  struct Case {
    const char* name;
    std::string_view file;
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"no_cert_block", kCertFile, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "no CERTIFICATE block found"},
      {"cert_not_base64", kCertFile, "-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----\n",
       "no CERTIFICATE block found"},
      {"no_key_block", kKeyFile, "garbage", "no PRIVATE KEY block found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_TRUE(ServerCert::load_or_create(tmp.path()).has_value());
    write_file(tmp.path() / c.file, c.text);
    auto r = ServerCert::load_or_create(tmp.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "the stored server certificate at `" + (tmp.path() / c.file).string() +
                                       "` is unreadable: " + c.reason);
    EXPECT_EQ(slurp(tmp.path() / c.file), c.text);  // a stored pair is never replaced
  }
}

TEST(ServerCert, AcceptsAnyPrivateKeyBlock) {
  TempDir tmp;
  ASSERT_TRUE(ServerCert::load_or_create(tmp.path()).has_value());
  write_file(tmp.path() / kKeyFile, "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n");
  auto r = ServerCert::load_or_create(tmp.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_hex(r->private_key), "01 02 03");
}

TEST(ServerCert, UnreadableDirectoryIsIo) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  auto r = ServerCert::load_or_create(tmp.path() / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CertErrorKind::Io);
}

TEST(PemToDer, DecodesTheFirstMatchingBlock) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<const char*> hex;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----", "01 02 03"},
      {"padding", "-----BEGIN CERTIFICATE-----\nAQI=\n-----END CERTIFICATE-----", "01 02"},
      {"double_padding", "-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----", "01"},
      {"whitespace_inside", "-----BEGIN CERTIFICATE-----\r\n A Q\tI D \n-----END CERTIFICATE-----",
       "01 02 03"},
      {"first_of_two",
       "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nBAUG\n-----END CERTIFICATE-----",
       "01 02 03"},
      {"other_label_first",
       "-----BEGIN PRIVATE KEY-----\nBAUG\n-----END PRIVATE KEY-----\n"
       "-----BEGIN CERTIFICATE-----\n/w==\n-----END CERTIFICATE-----",
       "ff"},
      {"empty_body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----", ""},
      {"leftover_bits_ignored", "-----BEGIN CERTIFICATE-----\nAQIDB\n-----END CERTIFICATE-----", "01 02 03"},
      {"no_closing_line", "-----BEGIN CERTIFICATE-----\nAQID\n", std::nullopt},
      {"not_base64", "-----BEGIN CERTIFICATE-----\nAQ-D\n-----END CERTIFICATE-----", std::nullopt},
      {"no_block", "hello", std::nullopt},
      {"wrong_label", "-----BEGIN X509 CRL-----\nAQID\n-----END X509 CRL-----", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pem_to_der(c.text, "CERTIFICATE");
    ASSERT_EQ(got.has_value(), c.hex.has_value());
    if (got) {
      EXPECT_EQ(to_hex(*got), *c.hex);
    }
  }
}

TEST(Fingerprint, IsBlake3OfContextAndDer) {
  // b3sum of "ostrel:server-cert:v1" followed by the bytes 01 02 03.
  const std::vector<std::uint8_t> der = {1, 2, 3};
  TempDir tmp;
  write_file(tmp.path() / "in", std::string(kFingerprintContext) + "\x01\x02\x03");
  ServerCert c;
  c.fingerprint = fingerprint_of(der);
  EXPECT_EQ(run("b3sum --no-names " + (tmp.path() / "in").string()), c.fingerprint_hex() + "\n");
  c.fingerprint = {};
  c.fingerprint[31] = 0x0a;
  EXPECT_EQ(c.fingerprint_hex(), std::string(62, '0') + "0a");  // leading zeros kept
}

}  // namespace
}  // namespace ostrel_server::cert

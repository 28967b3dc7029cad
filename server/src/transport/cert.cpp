/*
 * Keeps the server's TLS identity, a private key and a self-signed certificate, as two PEM files
 * in one directory. load_or_create looks at which of the two files exist and either loads the
 * pair, refuses, or generates a new pair and writes it. Both ways end in a ServerCert that holds
 * the DER forms and a fingerprint hashed from the certificate's DER bytes, so a reload of the same
 * file gives the same fingerprint. Files are replaced through a temporary and a rename, the key
 * before the certificate, and load_or_create relies on that order when it finds only one of them.
 */
#include "transport/cert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/blake3.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "modload/files.hpp"

namespace ostrel_server::cert {
namespace fs = std::filesystem;
using ostrel_core::IoError;
using ostrel_core::TextError;

// The cause travels as the source and is not part of message(), which names only the path.
CertError CertError::io(fs::path path, IoError e) {
  CertError c(CertErrorKind::Io);
  c.path_ = std::move(path);
  c.source_ = ostrel_core::make_source(std::move(e));
  return c;
}

CertError CertError::generate(TextError e) {
  CertError c(CertErrorKind::Generate);
  c.source_ = ostrel_core::make_source(std::move(e));
  return c;
}

CertError CertError::unreadable(fs::path path, std::string reason) {
  CertError c(CertErrorKind::Unreadable);
  c.path_ = std::move(path);
  c.reason_ = std::move(reason);
  return c;
}

// The closing return is reached only by a value outside the enumeration; the switch itself returns
// for the three kinds.
std::string CertError::message() const {
  switch (kind_) {
    case CertErrorKind::Io:
      return fmt::format("could not access `{}`", path_.string());
    case CertErrorKind::Generate:
      return "could not generate a server certificate";
    case CertErrorKind::Unreadable:
      return fmt::format("the stored server certificate at `{}` is unreadable: {}", path_.string(), reason_);
  }
  return "could not generate a server certificate";
}

namespace {

constexpr std::string_view kCertTarget = "ostrel_server::cert";

// The value of one Base64 digit, or -1 for a character outside the alphabet. '=' also gives -1, so
// the decoder has to test for padding first.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 without whitespace; stops at the first '='; leftover bits are dropped.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view body) {
  // Each character adds 6 bits to `acc`, and a byte leaves from the top once 8 are there. For
  // "TWFu", 'T' (19) and 'W' (22) make 19 * 64 + 22 = 1238 in 12 bits; 1238 >> 4 gives the byte 77
  // and the low 4 bits, 6, stay for the next round.
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    // PEM breaks the body into lines, so whitespace is skipped rather than refused.
    if (ostrel_core::text::is_ascii_space(c)) continue;
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so `acc` never grows past 12 bits however long the
      // body is.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Replaces `path` with `text`; errors are the OS error. The file is created with `mode` and,
// when it already existed, set to `mode` before any byte is written, so a key is never readable
// by others.
std::expected<void, IoError> write_file(const fs::path& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // `err` is passed by value, so errno is read before close can overwrite it.
  auto fail = [fd](int err) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  };
  // The mode given to open is narrowed by the umask and ignored for an existing file; fchmod sets
  // it exactly in both cases.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may take only part of the text, so the loop goes on with what is left.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The bytes must reach the disk before replace_file renames the file, or a crash could leave the
  // new name on incomplete contents.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Replaces `path` with `text` through "<path>.tmp", written in full and then renamed into place:
// a crash leaves the old file or the new one, never a part of one. The directory entry is
// synced so that the rename survives a crash too.
std::expected<void, IoError> replace_file(const fs::path& path, std::string_view text, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  // A temporary left by an interrupted run is removed first; finding none is the usual case and no
  // error.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  if (auto w = write_file(tmp, text, mode); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before the unlink below, which may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  // A bare file name has no parent path; its directory entry lives in the working directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // The rename has already happened here, so a failure from this point on is reported with the new
  // file in place.
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

// Only ENOENT counts as absent. Another failure, such as a directory that may not be searched, is
// returned as an error, so that load_or_create does not take it for a first start and write a new
// pair.
std::expected<bool, IoError> path_exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(IoError::from_errno(errno));
}

TextError tls_error(std::string_view what, int rc) {
  return TextError(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

// Owns a buffer that GnuTLS allocated and frees it with GnuTLS's own function. It must not be
// copied, since both copies would free the same buffer; text() is a view that ends with the Datum,
// while bytes() copies.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::string_view text() const { return {reinterpret_cast<const char*>(d.data), d.size}; }
  std::vector<std::uint8_t> bytes() const { return {d.data, d.data + d.size}; }
};

// The same pair in two encodings: create writes the PEM to disk and keeps the DER in the
// ServerCert.
struct Generated {
  std::string cert_pem, key_pem;
  std::vector<std::uint8_t> cert_der, key_der;
};

// An ECDSA P-256 key and a self-signed certificate for kSubjectName.
std::expected<Generated, TextError> generate() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // The guards start empty and take a handle only after its init succeeded, so an early return
  // frees just what exists.
  std::unique_ptr<gnutls_x509_privkey_int, void (*)(gnutls_x509_privkey_t)> key_guard(
      nullptr, gnutls_x509_privkey_deinit);
  std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> crt_guard(nullptr,
                                                                              gnutls_x509_crt_deinit);
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return std::unexpected(tls_error("key", rc));
  key_guard.reset(key);
  // For ECDSA the size argument carries the curve, packed by GNUTLS_CURVE_TO_BITS, in place of a
  // plain bit count.
  rc =
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return std::unexpected(tls_error("key generation", rc));
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return std::unexpected(tls_error("certificate", rc));
  crt_guard.reset(crt);

  std::array<unsigned char, 16> serial{};
  // A serial number has to be unique but not secret, so the nonce level of randomness is enough.
  if ((rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size())) < 0) {
    return std::unexpected(tls_error("serial", rc));
  }
  // A DER integer is signed and drops leading zero bytes, so the first byte is forced into 0x01 to
  // 0x7f: 0x80 becomes 0x00 and then 0x01, 0xfe becomes 0x7e and then 0x7f.
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x01;  // and no leading zero byte
  // Validity starts 3600 seconds before this, so a client whose clock runs up to an hour behind
  // still accepts the certificate. The expiry of -1 is GnuTLS's way to ask for no well-defined end
  // date.
  const auto now = ::time(nullptr);
  const std::string name(kSubjectName);
  // The calls run while the array is being filled, in the order listed, and a failed one does not
  // stop those after it; the loop below then reports the first failure. The signature must stay
  // last, because it covers the fields set before it. Passing `crt` as its own issuer is what
  // makes the certificate self-signed.
  const struct Step {
    const char* what;
    int rc;
  } steps[] = {
      {"version", gnutls_x509_crt_set_version(crt, 3)},
      {"serial", gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())},
      {"activation time", gnutls_x509_crt_set_activation_time(crt, now - 3600)},
      {"expiration time", gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(-1))},
      {"subject", gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                                static_cast<unsigned>(name.size()))},
      {"subject alternative name",
       gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                            static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET)},
      {"key", gnutls_x509_crt_set_key(crt, key)},
      {"basic constraints", gnutls_x509_crt_set_basic_constraints(crt, 0, -1)},
      {"key usage", gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)},
      {"key purpose", gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)},
      {"signature", gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)},
  };
  for (const auto& s : steps) {
    if (s.rc < 0) return std::unexpected(tls_error(s.what, s.rc));
  }

  Generated g;
  Datum cert_pem, cert_der, key_pem, key_der;
  if ((rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem.d)) < 0 ||
      (rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert_der.d)) < 0) {
    return std::unexpected(tls_error("certificate export", rc));
  }
  // The key is exported as unencrypted PKCS #8, whose PEM label is "PRIVATE KEY", the label load
  // searches for.
  if ((rc = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                              &key_pem.d)) < 0 ||
      (rc = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                              &key_der.d)) < 0) {
    return std::unexpected(tls_error("key export", rc));
  }
  g.cert_pem = cert_pem.text();
  g.key_pem = key_pem.text();
  g.cert_der = cert_der.bytes();
  g.key_der = key_der.bytes();
  return g;
}

// Both files are read before either is decoded, so a file that cannot be read is reported ahead of
// one with bad contents. Only the first certificate block is used.
std::expected<ServerCert, CertError> load(const fs::path& cert_path, const fs::path& key_path) {
  auto cert_text = ostrel_core::modload::files::read_file(cert_path);
  if (!cert_text) return std::unexpected(CertError::io(cert_path, cert_text.error()));
  auto key_text = ostrel_core::modload::files::read_file(key_path);
  if (!key_text) return std::unexpected(CertError::io(key_path, key_text.error()));
  auto cert_der = pem_to_der(as_text(*cert_text), "CERTIFICATE");
  if (!cert_der) return std::unexpected(CertError::unreadable(cert_path, "no CERTIFICATE block found"));
  auto key_der = pem_to_der(as_text(*key_text), "PRIVATE KEY");
  if (!key_der) return std::unexpected(CertError::unreadable(key_path, "no PRIVATE KEY block found"));
  ServerCert c;
  // Hashed before the move below, which gives the bytes away.
  c.fingerprint = fingerprint_of(*cert_der);
  c.private_key = std::move(*key_der);
  c.certificates.push_back(std::move(*cert_der));
  return c;
}

// Generates a pair, stores it and returns it from memory without reading the files back. Nothing
// is returned as usable unless both files were written.
std::expected<ServerCert, CertError> create(const fs::path& dir, const fs::path& cert_path,
                                            const fs::path& key_path) {
  // An empty directory is the working directory, which exists.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(CertError::io(dir, IoError::from_code(ec)));
  }
  auto g = generate();
  if (!g) return std::unexpected(CertError::generate(std::move(g.error())));
  // The key first: a crash before the certificate is in place leaves a lone key, which the next
  // start replaces, since no client can have pinned a certificate that was never written.
  if (auto r = replace_file(key_path, g->key_pem, 0600); !r)
    return std::unexpected(CertError::io(key_path, r.error()));
  if (auto r = replace_file(cert_path, g->cert_pem, 0644); !r) {
    return std::unexpected(CertError::io(cert_path, r.error()));
  }
  ServerCert c;
  c.fingerprint = fingerprint_of(g->cert_der);
  c.private_key = std::move(g->key_der);
  c.certificates.push_back(std::move(g->cert_der));
  return c;
}

}  // namespace

// With both files present the pair is loaded, and with neither a new one is made. A certificate
// alone ends in an error that names the missing key, and a key alone is replaced after a warning.
// With an empty `dir` the paths are bare file names in the working directory.
std::expected<ServerCert, CertError> ServerCert::load_or_create(const fs::path& dir) {
  const fs::path key_path = dir / kKeyFile;
  const fs::path cert_path = dir / kCertFile;
  auto key_exists = path_exists(key_path);
  if (!key_exists) return std::unexpected(CertError::io(key_path, key_exists.error()));
  auto cert_exists = path_exists(cert_path);
  if (!cert_exists) return std::unexpected(CertError::io(cert_path, cert_exists.error()));
  if (*key_exists && *cert_exists) return load(cert_path, key_path);
  // A lone certificate is kept: replacing it would silently change the fingerprint clients
  // pinned. A lone key is what a first start that stopped between its two writes leaves.
  if (*cert_exists) return std::unexpected(CertError::io(key_path, IoError::from_errno(ENOENT)));
  if (*key_exists) {
    OSTREL_WARN(kCertTarget,
                "a server key without its certificate is replaced with a new certificate and key; the "
                "server's fingerprint changes and clients that pinned the old one will refuse it",
                ostrel_core::log::value("path", key_path.string()));
  }
  return create(dir, cert_path, key_path);
}

// Two lower-case digits a byte with the leading zero kept, so 0x0a gives "0a" and the length is
// fixed.
std::string ServerCert::fingerprint_hex() const {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : fingerprint) out += fmt::format("{:02x}", b);
  return out;
}

// Finds the first block with exactly this label and decodes what lies between its markers; text
// around the block is ignored. "PRIVATE KEY" does not match a "BEGIN EC PRIVATE KEY" line, because
// the label must follow BEGIN directly. Null means a missing marker or a character that is not
// Base64.
std::optional<std::vector<std::uint8_t>> pem_to_der(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  const auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto body_start = b + begin.size();
  const auto e = text.find(end, body_start);
  if (e == std::string_view::npos) return std::nullopt;
  return decode_base64(text.substr(body_start, e - body_start));
}

// The context goes into the hash ahead of the certificate. Changing it, or the order of the two
// updates, changes the fingerprint of an unchanged certificate, and clients that pinned the old
// one would no longer match.
Fingerprint fingerprint_of(std::span<const std::uint8_t> der) {
  return ostrel_core::blake3::Hasher().update(kFingerprintContext).update(der).finalize();
}

}  // namespace ostrel_server::cert

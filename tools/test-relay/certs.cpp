// Test certificates made with OpenSSL at run time, so no key material is ever checked in.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "common/panic.hpp"
#include "relay.hpp"

namespace tolvex::test_relay {
namespace {

// One deleter type with an overload per OpenSSL type serves all three `unique_ptr` aliases below.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Reports only the oldest queued OpenSSL error and then clears the queue, so a later failure
// doesn't pick up this one's code. With nothing queued, the text stays "unknown error".
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

// Runs the writer into a memory BIO and copies out its bytes before the BIO is freed. A writer
// result other than 1 counts as failure.
Result<std::string> pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return fail(openssl_error("PEM write"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Every key, for the authority and for each issued certificate alike, is a fresh P-256 EC key.
Result<Key> new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("EVP_EC_gen"));
  return key;
}

// No password callback or passphrase is given, so only unencrypted PEM keys, as written by
// `pem_of`, load.
Result<Key> read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(openssl_error("PEM_read_bio_PrivateKey"));
  return key;
}

Result<Cert> read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(openssl_error("PEM_read_bio_X509"));
  return cert;
}

// Issuer and subject are set in the context so that values derived from them, such as "hash" for
// the subject key identifier, can be computed. The extension is freed here whether or not adding
// it succeeded.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// Serials start at the process id shifted 20 bits and rise by one per certificate. With pid 1000
// the base is 1048576000 and the first serial is 1048576001.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{static_cast<std::uint64_t>(::getpid()) << 20};
  return ++serial;
}

// An unsigned certificate for `key` named `common_name`, valid from an hour ago for a day.
Result<Cert> build(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return fail(openssl_error("X509_new"));
  // The version field is zero-based, so 2 marks an X.509 v3 certificate, which is what carries the
  // extensions added later.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), next_serial());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvex test relay"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer, as a self-signed root does.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

// Makes a self-signed root: a CA flag marked critical, certificate and CRL signing as its key
// usages, and a subject key identifier, signed with its own key using SHA-256.
Result<Authority> make_authority(const std::string& common_name) {
  auto key = new_key();
  if (!key) return fail(key.error());
  auto cert = build(key->get(), common_name, nullptr);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  if (!add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(c, c, NID_subject_key_identifier, "hash"))
    return fail(openssl_error("X509 extension"));
  if (X509_sign(c, key->get(), EVP_sha256()) == 0) return fail(openssl_error("X509_sign"));
  // Both PEMs are produced before either result is checked, and the certificate error is reported
  // first.
  auto cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, c); });
  auto key_pem = pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!cert_pem) return fail(cert_pem.error());
  if (!key_pem) return fail(key_pem.error());
  return Authority{*cert_pem, *key_pem};
}

Result<Certificate> issue_certificate(const Authority& ca, const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) {
  auto ca_key = read_key(ca.key_pem);
  if (!ca_key) return fail(ca_key.error());
  auto ca_cert = read_cert(ca.cert_pem);
  if (!ca_cert) return fail(ca_cert.error());
  auto key = new_key();
  if (!key) return fail(key.error());
  std::string common_name = dns_names.empty() ? (ip_addresses.empty() ? "relay" : ip_addresses[0]) : dns_names[0];
  auto cert = build(key->get(), common_name, ca_cert->get());
  if (!cert) return fail(cert.error());
  std::string san;
  for (auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509* c = cert->get();
  if (!add_extension(c, ca_cert->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(c, ca_cert->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_extension(c, ca_cert->get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !add_extension(c, ca_cert->get(), NID_subject_alt_name, san)))
    return fail(openssl_error("X509 extension"));
  if (X509_sign(c, ca_key->get(), EVP_sha256()) == 0) return fail(openssl_error("X509_sign"));
  auto cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, c); });
  auto key_pem = pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!cert_pem) return fail(cert_pem.error());
  if (!key_pem) return fail(key_pem.error());
  return Certificate{ca.cert_pem, *cert_pem, *key_pem};
}

// Built once per process on first use, because it is a function-local static. The CA certificate
// goes to `$TOLVEX_HOME/test-relay`, or to a per-process temp directory, under a per-process file
// name, and `SSL_CERT_FILE` is pointed at it. An error from creating the directory is ignored;
// only a failed write panics.
const Authority& trusted_authority() {
  static const Authority authority = [] {
    auto made = make_authority("Tolvex test CA");
    if (!made) panic("test relay: cannot make the test authority: " + made.error());
    std::filesystem::path dir;
    if (const char* home = std::getenv("TOLVEX_HOME"); home && *home)
      dir = std::filesystem::path(home) / "test-relay";
    else
      dir = std::filesystem::temp_directory_path() / ("tolvex-test-relay-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto file = dir / ("ca-" + std::to_string(::getpid()) + ".pem");
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << made->cert_pem;
      if (!out) panic("test relay: cannot write " + file.string());
    }
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    return *made;
  }();
  return authority;
}

}  // namespace tolvex::test_relay

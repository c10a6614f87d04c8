#pragma once
// Checks a depot file against an RSA signature (PKCS #1 v1.5 with SHA-256) over the file's
// SHA-256 digest: the file is hashed in 128 KiB chunks, then the 32-byte digest is the signed
// message. Owns one public key. One thread at a time; make one per check.

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace vexo::util {

class depot_verifier_rsa {
 public:
  depot_verifier_rsa();
  ~depot_verifier_rsa();
  depot_verifier_rsa(const depot_verifier_rsa&) = delete;
  depot_verifier_rsa& operator=(const depot_verifier_rsa&) = delete;

  // An RSA public key in SubjectPublicKeyInfo PEM form; false (logged) for anything else.
  bool set_public_key(const std::string& pem);
  // The file's raw SHA-256 digest; empty (logged) when it cannot be read.
  static std::string calc_digest(const boost::filesystem::path& file);
  // True when the signature verifies over the file's digest with the key.
  bool verify_depot(const boost::filesystem::path& file, const std::string& signature);

 private:
  struct key_free {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, key_free> key_;
};

}  // namespace vexo::util

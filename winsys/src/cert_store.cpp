/*
 * Reads a named certificate store into a list of DER certificates. The store is a folder of that
 * name under the machine root; its files are sorted by path, read in turn and appended to one
 * list, with PEM text split into its certificate blocks. ROOT also takes in the system's CA
 * bundle, after its own files. The first file that fails ends the read with its Windows code.
 */
#include "winsys/cert_store.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

bool ends_with(const std::string& text, const char* suffix) {
  const std::string end(suffix);
  // The size test comes first because the subtraction is unsigned: for "a" and ".cer", 1 - 4 would
  // wrap to a huge position and compare would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::uint32_t read_file(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error_from_errno(errno);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.bad() ? ERROR_IO_DEVICE : ERROR_SUCCESS;
}

// Appends the DER of every "CERTIFICATE" block of PEM text.
std::uint32_t read_pem(const std::string& text, std::vector<cert_context>& certificates) {
  // The BIO reads straight from text without copying it, so text has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return ERROR_NOT_ENOUGH_MEMORY;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The end of the text is the only way out that is no error.
      const unsigned long error = ERR_peek_last_error();
      const bool at_end = ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      // OpenSSL's error queue belongs to the thread; left uncleared, the expected end-of-text
      // error could be taken for the fault of a later call.
      ERR_clear_error();
      return at_end ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    }
    // Other blocks, such as a private key beside its certificate, are skipped but still freed
    // below.
    if (std::string(name) == PEM_STRING_X509) {
      certificates.push_back(
          cert_context{X509_ASN_ENCODING, std::vector<std::uint8_t>(data, data + length)});
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::uint32_t read_certificate_file(const std::string& path,
                                    std::vector<cert_context>& certificates) {
  std::string bytes;
  if (const std::uint32_t error = read_file(path, bytes)) return error;
  if (ends_with(path, ".cer") || ends_with(path, ".der")) {
    certificates.push_back(
        cert_context{X509_ASN_ENCODING, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    return ERROR_SUCCESS;
  }
  return read_pem(bytes, certificates);
}

}  // namespace

std::uint32_t read_system_store(const std::string& name, std::vector<cert_context>& certificates) {
  certificates.clear();
  if (name != "ROOT" && name != "CA" && name != "MY") return ERROR_FILE_NOT_FOUND;
  const std::filesystem::path folder = machine_root() + "/Certificates/" + name;
  std::vector<std::string> files;
  std::error_code error;
  // A folder that cannot be opened gives an end iterator, so a missing store reads as empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  if (name == "ROOT" && std::filesystem::exists(DEBIAN_CA_BUNDLE, error)) {
    files.push_back(DEBIAN_CA_BUNDLE);
  }
  for (const std::string& file : files) {
    if (const std::uint32_t failed = read_certificate_file(file, certificates)) return failed;
  }
  return ERROR_SUCCESS;
}

}  // namespace winsys

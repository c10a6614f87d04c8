#include "winsys/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

constexpr unsigned char blob_header[] = {'N', 'D', 'P', 1};
constexpr std::size_t header_size = sizeof blob_header;
constexpr std::size_t iv_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t overhead = header_size + iv_size + tag_size;
constexpr std::size_t key_size = 32;
// OpenSSL takes lengths as int: longer data goes through in pieces.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// The machine key while it is in use; wiped when it goes.
struct machine_key {
  std::array<unsigned char, key_size> bytes{};
  machine_key() = default;
  machine_key(const machine_key&) = delete;
  machine_key& operator=(const machine_key&) = delete;
  ~machine_key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct cipher_context_free {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, cipher_context_free>;

class scoped_fd {
 public:
  explicit scoped_fd(int fd) : fd_(fd) {}
  ~scoped_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string key_folder() { return machine_root() + "/data_protection"; }

// ERROR_FILE_NOT_FOUND when the machine has no key yet.
std::uint32_t read_machine_key(machine_key& key) {
  // A link in place of the key could make the process read (and trust) any file.
  scoped_fd fd(::open(machine_key_file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return error_from_errno(errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (info.st_size != static_cast<off_t>(key_size)) return ERROR_INVALID_DATA;
  std::size_t got = 0;
  while (got < key_size) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + got, key_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_from_errno(errno);
    if (n == 0) return ERROR_INVALID_DATA;
    got += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Makes the key unless another thread or process made it first.
std::uint32_t make_machine_key() {
  if (!make_folders(machine_root(), 0755)) return error_from_errno(errno);
  if (!make_folder(key_folder(), 0700) && errno != EEXIST) return error_from_errno(errno);
  machine_key fresh;
  if (RAND_priv_bytes(fresh.bytes.data(), static_cast<int>(key_size)) != 1) {
    return ERROR_INTERNAL_ERROR;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes.data()), key_size);
  if (!create_file_once(machine_key_file(), bytes, 0600)) return error_from_errno(errno);
  return ERROR_SUCCESS;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Feeds `in` through the cipher into `out`, or as authenticated data when `out` is null.
bool cipher_update(EVP_CIPHER_CTX* context, unsigned char* out, const unsigned char* in,
                   std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(piece_size, size - done);
    int written = 0;
    if (EVP_CipherUpdate(context, out != nullptr ? out + done : nullptr, &written, in + done,
                         static_cast<int>(piece)) != 1) {
      return false;
    }
    done += piece;
  }
  return true;
}

// AES-256-GCM over `in` into `out` (as long as `in`), with the blob header and the entropy
// authenticated. Encrypting fills `tag`; decrypting checks it. False on any failure, the tag's
// among them.
bool run_gcm(bool encrypt, const machine_key& key, const unsigned char* iv,
             std::string_view entropy, const unsigned char* in, std::size_t size,
             unsigned char* out, unsigned char* tag) {
  const cipher_context context(EVP_CIPHER_CTX_new());
  int final_size = 0;
  return context &&
         EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), iv,
                           encrypt ? 1 : 0) == 1 &&
         cipher_update(context.get(), nullptr, blob_header, header_size) &&
         cipher_update(context.get(), nullptr, bytes_of(entropy), entropy.size()) &&
         cipher_update(context.get(), out, in, size) &&
         (encrypt || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                         static_cast<int>(tag_size), tag) == 1) &&
         EVP_CipherFinal_ex(context.get(), out + size, &final_size) == 1 &&
         (!encrypt || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                                          static_cast<int>(tag_size), tag) == 1);
}

}  // namespace

std::string machine_key_file() { return key_folder() + "/machine.key"; }

std::uint32_t protect_data(std::string_view data, std::string_view entropy, std::string& blob) {
  blob.clear();
  machine_key key;
  std::uint32_t code = read_machine_key(key);
  if (code == ERROR_FILE_NOT_FOUND) {
    code = make_machine_key();
    if (code == ERROR_SUCCESS) code = read_machine_key(key);
  }
  if (code != ERROR_SUCCESS) return code;
  try {
    blob.resize(overhead + data.size());
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* out = reinterpret_cast<unsigned char*>(&blob[0]);
  std::memcpy(out, blob_header, header_size);
  unsigned char* iv = out + header_size;
  unsigned char* ciphertext = iv + iv_size;
  if (RAND_bytes(iv, static_cast<int>(iv_size)) != 1 ||
      !run_gcm(true, key, iv, entropy, bytes_of(data), data.size(), ciphertext,
               ciphertext + data.size())) {
    blob.clear();
    return ERROR_INTERNAL_ERROR;
  }
  return ERROR_SUCCESS;
}

std::uint32_t unprotect_data(std::string_view blob, std::string_view entropy, std::string& data) {
  if (!data.empty()) OPENSSL_cleanse(&data[0], data.size());
  data.clear();
  if (blob.size() < overhead || std::memcmp(blob.data(), blob_header, header_size) != 0) {
    return ERROR_INVALID_DATA;
  }
  machine_key key;
  const std::uint32_t code = read_machine_key(key);
  if (code == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_DATA;
  if (code != ERROR_SUCCESS) return code;

  const std::size_t size = blob.size() - overhead;
  const unsigned char* iv = bytes_of(blob) + header_size;
  const unsigned char* ciphertext = iv + iv_size;
  // The tag is handed to OpenSSL through a copy: the blob is the caller's and stays const.
  std::array<unsigned char, tag_size> tag{};
  std::memcpy(tag.data(), ciphertext + size, tag_size);
  try {
    data.resize(size);
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Somewhere for the final step to write to when there is no data (GCM writes nothing).
  unsigned char spare[16];
  unsigned char* out = size == 0 ? spare : reinterpret_cast<unsigned char*>(&data[0]);
  if (!run_gcm(false, key, iv, entropy, ciphertext, size, out, tag.data())) {
    if (!data.empty()) OPENSSL_cleanse(&data[0], data.size());
    data.clear();
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

}  // namespace winsys

#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace data_protection_detail {

// Blob: version (1 byte) || nonce (12) || ciphertext || tag (16).
constexpr uint8_t kBlobVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

Error unavailable(std::string reason) {
  return Error(fmt::format("data protection is unavailable: {}", reason), "protection_unavailable");
}

Error key_missing(const fs::path& path) {
  return Error(fmt::format("the data-protection key {} is missing; the data sealed with it cannot be opened and is "
                           "kept as it is (put the key file back to open it again)",
                           path.string()),
               "protection_key_missing");
}

// Reads the key through an already opened descriptor after checking who owns it and who may read it.
Result<SecretBytes> read_key(int fd, const fs::path& path) {
  if (auto checked = check_private(fd, PathKind::file); !checked) {
    return fail(unavailable(fmt::format("the key file {} is refused ({}); it is neither used nor replaced",
                                        path.string(), checked.error().what())));
  }
  SecretBytes key(kKeySize + 1);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(unavailable(errno_error(path.string(), errno).what()));
    }
    got += static_cast<size_t>(n);
  }
  if (got != kKeySize) {
    return fail(unavailable(fmt::format(
        "the key file {} is refused (not {} bytes long); it is neither used nor replaced", path.string(), kKeySize)));
  }
  return SecretBytes(ByteView(key.data(), kKeySize));
}

// Publishes a new key under `path` unless another process got there first: the key is written whole
// to a temporary file and then hard-linked to the final name, which fails if the name exists, so a
// key file never appears half-written and is never replaced.
Status create_key(const fs::path& path) {
  TAVRIN_ASSIGN_OR_RETURN(SecretBytes key, random_secret(kKeySize), "generate the protection key");
  uint64_t suffix = 0;
  TAVRIN_RETURN_IF_ERROR(fill_random(std::span(reinterpret_cast<uint8_t*>(&suffix), sizeof suffix)));
  fs::path temp = path.parent_path() / fmt::format(".user.key.{}.{:016x}.tmp", ::getpid(), suffix);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_error(temp.string(), errno));
  Status written = [&]() -> Status {
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno_error(temp.string(), errno));
    size_t done = 0;
    while (done < key.size()) {
      ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(errno_error(temp.string(), n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    TAVRIN_RETURN_IF_ERROR(fsync_file(fd.get()));
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) return fail(errno_error(path.string(), errno));
    return fsync_directory(path.parent_path());
  }();
  ::unlink(temp.c_str());
  return written;
}

// `sealed_data_exists` null: never create the key. An empty `key_file`: the user's.
Result<SecretBytes> load_key(const SealedDataProbe* sealed_data_exists, const fs::path& key_file) {
  fs::path path = key_file;
  if (path.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(path, data_protection_key_path());
  }
  // Made owner-only when it is not (a link or another user's folder is refused), so the key never lies
  // where others may list or replace it.
  if (auto dir = make_private_dir(path.parent_path()); !dir) {
    return fail(unavailable(fmt::format("the key folder {} is refused: {}", path.parent_path().string(),
                                        dir.error().what())));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd) return read_key(fd.get(), path);
    if (errno == ELOOP) {
      return fail(unavailable(
          fmt::format("the key file {} is refused (a symbolic link); it is neither used nor replaced", path.string())));
    }
    if (errno != ENOENT) return fail(unavailable(errno_error(path.string(), errno).what()));
    if (sealed_data_exists == nullptr || !*sealed_data_exists || (*sealed_data_exists)()) {
      return fail(key_missing(path));
    }
    if (auto made = create_key(path); !made) return fail(unavailable(made.error().what()));
  }
  return fail(unavailable(fmt::format("{} could not be created", path.string())));
}

Bytes associated_data(ByteView entropy) {
  Bytes aad;
  aad.reserve(1 + entropy.size());
  aad.push_back(kBlobVersion);
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  return aad;
}

}  // namespace data_protection_detail

using namespace data_protection_detail;

Result<fs::path> data_protection_key_path() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path config, xdg_config_home());
  return config / "tavrin-protection" / "user.key";
}

Status data_protection_available(const SealedDataProbe& sealed_data_exists, const fs::path& key_file) {
  TAVRIN_ASSIGN_OR_RETURN(SecretBytes key, load_key(&sealed_data_exists, key_file));
  return {};
}

Result<Bytes> protect_data(ByteView plaintext, ByteView entropy, const SealedDataProbe& sealed_data_exists,
                           const fs::path& key_file) {
  TAVRIN_ASSIGN_OR_RETURN(SecretBytes key, load_key(&sealed_data_exists, key_file));
  TAVRIN_ASSIGN_OR_RETURN(Bytes nonce, random_bytes(kNonceSize), "protect data");
  TAVRIN_ASSIGN_OR_RETURN(Bytes sealed, aes256gcm_seal(key, nonce, plaintext, associated_data(entropy)), "protect data");
  Bytes blob;
  blob.reserve(1 + nonce.size() + sealed.size());
  blob.push_back(kBlobVersion);
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

Result<SecretBytes> unprotect_data(ByteView blob, ByteView entropy, const fs::path& key_file) {
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kBlobVersion)
    return fail("protected data is malformed or of an unknown version", "unprotect_failed");
  TAVRIN_ASSIGN_OR_RETURN(SecretBytes key, load_key(nullptr, key_file));
  auto opened = aes256gcm_open(key, blob.subspan(1, kNonceSize), blob.subspan(1 + kNonceSize), associated_data(entropy));
  if (!opened)
    return fail("protected data does not open with this user's key and entropy", "unprotect_failed");
  return std::move(*opened);
}

}  // namespace tavrin::platform

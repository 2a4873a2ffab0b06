#include "config/secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fileio.h"
#include "base/paths.h"

namespace lumora {

namespace {

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;

Error sealFailure(const char* what) { return Error::of(std::string("加密凭据失败：") + what); }

// Makes every missing folder of `dir` with 0700.
bool makePrivateDirs(const std::string& dir) {
    if (dir.empty() || dir == "/" || dir == ".") return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!makePrivateDirs(parentDir(dir))) return false;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::shared_ptr<Sealer> makeUserSealer() { return std::make_shared<KeyFileSealer>(defaultSealKeyPath()); }

std::string defaultSealKeyPath() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return joinPath(xdg, "lumora/seal.key");
    const char* home = std::getenv("HOME");
    return joinPath(home && home[0] ? home : "/tmp", ".local/share/lumora/seal.key");
}

namespace {

// A fresh key written whole to a private temporary file beside `keyPath`, then linked into
// place: the key file never exists half-written (a crash leaves at most a stray temporary).
// When another process linked its key first, that one wins and is read by the caller.
Error createKeyFile(const std::string& keyPath) {
    if (!makePrivateDirs(parentDir(keyPath))) return sealFailure("密钥目录建不了");
    unsigned char fresh[kKeyLen];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return sealFailure("随机数不可用");
    std::string tmp = keyPath + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return sealFailure("密钥写不进去");
    bool written = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    const bool linked = written && (::link(tmp.c_str(), keyPath.c_str()) == 0 || errno == EEXIST);
    ::unlink(tmp.c_str());
    if (!linked) return sealFailure("密钥写不进去");
    // The new name on disk too, so a key that sealed a credential is not lost to a crash.
    if (int dfd = ::open(parentDir(keyPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

Result<std::string> KeyFileSealer::key() {
    std::lock_guard lock(mu_);
    if (!key_.empty()) return Result<std::string>{key_, {}};
    auto existing = readFile(keyPath_);
    if (!existing.ok() && !fileExists(keyPath_)) {
        if (Error e = createKeyFile(keyPath_)) return Result<std::string>::fail(e);
    }
    // Made just now, here or by another process between the first read and the check.
    if (!existing.ok()) existing = readFile(keyPath_);
    if (!existing.ok()) return Result<std::string>::fail(sealFailure(("密钥文件读不出来（" + keyPath_ + "）").c_str()));
    // A key of another size (an empty file left by a crash, a damaged copy) seals nothing:
    // reported, never replaced, since credentials sealed under it may still exist.
    if (existing.value.size() != kKeyLen)
        return Result<std::string>::fail(sealFailure(("密钥文件已损坏（" + keyPath_ + "）").c_str()));
    key_ = existing.value;
    return Result<std::string>{key_, {}};
}

Result<std::string> KeyFileSealer::seal(const std::string& plain) {
    auto k = key();
    if (!k.ok()) return k;
    unsigned char nonce[kNonceLen];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return Result<std::string>::fail(sealFailure("随机数不可用"));
    std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
    out[0] = static_cast<char>(kBlobVersion);
    std::memcpy(out.data() + 1, nonce, kNonceLen);
    auto* cipherOut = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceLen);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int total = 0;
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k.value.data()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, cipherOut, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, cipherOut + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, cipherOut + total) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Result<std::string>::fail(sealFailure("加密失败"));
    return Result<std::string>{std::move(out), {}};
}

Result<std::string> KeyFileSealer::open(const std::string& blob) {
    if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kBlobVersion)
        return Result<std::string>::fail(Error::of("凭据格式不对"));
    auto k = key();
    if (!k.ok()) return k;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
    const auto* cipher = nonce + kNonceLen;
    const size_t cipherLen = blob.size() - 1 - kNonceLen - kTagLen;
    std::string plain(cipherLen, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int total = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k.value.data()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                                static_cast<int>(cipherLen)) == 1;
    total = len;
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<unsigned char*>(cipher + cipherLen)) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Result<std::string>::fail(Error::of("凭据打不开"));
    return Result<std::string>{std::move(plain), {}};
}

}  // namespace lumora

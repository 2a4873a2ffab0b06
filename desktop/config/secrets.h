#pragma once
// Sealing of the two credentials before they reach config.json. The text form is
// "dpapi:v1:" + standard Base64 of the sealed blob. On Windows the blob is DPAPI's (the current
// user's CryptProtectData); on Linux it is ours: a version byte, a 12-byte nonce, then
// AES-256-GCM ciphertext and tag, under a per-user key kept outside the data folder. A value
// sealed on the other system does not open: it reads as empty, and the user signs in again.
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace lumora {

inline constexpr const char* kSealPrefix = "dpapi:v1:";

// True when `text` is longer than 8 bytes and starts with the sealed prefix.
bool isSealed(const std::string& text);

std::string base64Encode(const std::string& bytes);
// Strict standard Base64 with padding; nothing on bad input.
bool base64Decode(const std::string& text, std::string& out);

// The service that protects bytes for the current user.
class Sealer {
public:
    virtual ~Sealer() = default;
    virtual Result<std::string> seal(const std::string& plain) = 0;
    virtual Result<std::string> open(const std::string& blob) = 0;
};

// The current user's sealer on this system: a KeyFileSealer on defaultSealKeyPath() on Linux,
// DPAPI on Windows.
std::shared_ptr<Sealer> makeUserSealer();

// (Linux) AES-256-GCM with a 32-byte key read from (or created once in) `keyPath`: the folder is made
// 0700, the key written whole to a private temporary file and linked into place (never a
// half-written key; the first process to link wins). A key file that cannot be read or is not
// 32 bytes is an error, never replaced. The key is read once and cached.
class KeyFileSealer : public Sealer {
public:
    explicit KeyFileSealer(std::string keyPath) : keyPath_(std::move(keyPath)) {}
    Result<std::string> seal(const std::string& plain) override;
    Result<std::string> open(const std::string& blob) override;

private:
    Result<std::string> key();
    std::string keyPath_;
    std::mutex mu_;
    std::string key_;
};

// (Linux) The per-user key file: $XDG_DATA_HOME/lumora/seal.key, else ~/.local/share/lumora/seal.key.
std::string defaultSealKeyPath();

// Empty stays empty; sealed stays as is; otherwise the sealed text form.
Result<std::string> sealSecret(Sealer& sealer, const std::string& text);
// Clear text passes through; a sealed value that cannot be opened reads as empty text.
std::string openSecret(Sealer& sealer, const std::string& text);

}  // namespace lumora

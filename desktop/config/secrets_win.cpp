// The credentials sealed by DPAPI for the current Windows user.
#include "config/secrets.h"

#include <windows.h>
#include <dpapi.h>

namespace lumora {

namespace {

// Binds the blob to this program's purpose: another program's DPAPI blob of the same user does
// not open here.
const std::string kEntropy = "lumora credentials v1";

DATA_BLOB blobOf(const std::string& bytes) {
    return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

class DpapiSealer : public Sealer {
public:
    Result<std::string> seal(const std::string& plain) override {
        DATA_BLOB in = blobOf(plain), entropy = blobOf(kEntropy), out{};
        if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return Result<std::string>::fail(
                Error::of("加密凭据失败：系统拒绝（" + std::to_string(GetLastError()) + "）"));
        std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        return {std::move(sealed), {}};
    }
    Result<std::string> open(const std::string& blob) override {
        DATA_BLOB in = blobOf(blob), entropy = blobOf(kEntropy), out{};
        if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return Result<std::string>::fail(Error::of("凭据打不开"));
        std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return {std::move(plain), {}};
    }
};

}  // namespace

std::shared_ptr<Sealer> makeUserSealer() { return std::make_shared<DpapiSealer>(); }

}  // namespace lumora

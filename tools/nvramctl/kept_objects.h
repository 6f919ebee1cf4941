// The publishers' secure-boot objects nvramctl carries inside its binary (compiled in from
// tests/data/realworld/secureboot-objects, byte-exact copies of Microsoft's secureboot_objects
// repository): the newest x64 dbx update, the db updates adding the 2023 CAs, the KEK updates
// adding the KEK 2K CA 2023 for four OEM platform keys, and that KEK CA's certificate. The audit
// compares an image with them and tries them on it; `secureboot object` writes them out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nvramctl {

struct EmbeddedFile {
  const char* name;
  const unsigned char* bytes;
  size_t size;
};

// One certificate a publisher's updates are judged by: exact subject CN and SHA-256 of its DER.
struct KnownCertificate {
  const char* common_name;
  const char* sha256;  // lower-case hex
};

inline constexpr KnownCertificate kKekCa2011 = {
    "Microsoft Corporation KEK CA 2011", "a1117f516a32cefcba3f2d1ace10a87972fd6bbe8fe0d0b996e09e65d802a503"};
inline constexpr KnownCertificate kKekCa2023 = {
    "Microsoft Corporation KEK 2K CA 2023", "3cd3f0309edae228767a976dd40d9f4affc4fbd5218f2e8cc3c9dd97e8ac6f9d"};
inline constexpr KnownCertificate kWindowsPca2011 = {
    "Microsoft Windows Production PCA 2011", "e8e95f0733a55e8bad7be0a1413ee23c51fcea64b3c8fa6a786935fddcc71961"};
inline constexpr KnownCertificate kUefiCa2011 = {
    "Microsoft Corporation UEFI CA 2011", "48e99b991f57fc52f76149599bff0a58c47154229b9f8d603ac40d3500248507"};
inline constexpr KnownCertificate kWindowsUefiCa2023 = {
    "Windows UEFI CA 2023", "076f1fea90ac29155ebf77c17682f75f1fdd1be196da302dc8461e350a9ae330"};
inline constexpr KnownCertificate kUefiCa2023 = {
    "Microsoft UEFI CA 2023", "f6124e34125bee3fe6d79a574eaa7b91c0e7bd9d929c1a321178efd611dad901"};
inline constexpr KnownCertificate kOptionRomUefiCa2023 = {
    "Microsoft Option ROM UEFI CA 2023", "e5be3e64c6e66a281457ecdece0d6d0787577aad2a3a0144262c10c14ba8d8f1"};

// The SignatureOwner Microsoft's lists carry.
inline constexpr const char* kMicrosoftOwner = "77FA9ABD-0359-4D32-BD60-28F4E78F784B";

// The file names of the kept objects.
inline constexpr const char* kReferenceDbxObject = "dbx_x64_latest.auth";
inline constexpr const char* kKekCa2023Object = "kek_ms_2k_ca_2023.der";

// A kept KEK update adding the KEK 2K CA 2023, signed by one OEM's platform key.
struct KekUpdateObject {
  const char* file;
  KnownCertificate signer_pk;
};
const std::vector<KekUpdateObject>& KeptKekUpdates();

// The bytes of a kept object; throws ToolError (EFI_NOT_FOUND) naming the kept ones for another name.
std::vector<unsigned char> KeptObject(const std::string& name);
// Every kept object, in the order the binary holds them.
std::vector<EmbeddedFile> KeptObjects();

}  // namespace nvramctl

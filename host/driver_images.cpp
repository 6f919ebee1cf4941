/*
 * Decides, each time a driver is added, whether it comes from an image file or from the entry
 * point linked into the program. A folder given to UseDriverImages wins over NVRAM_DRIVER_IMAGES,
 * and with neither the linked-in entry is used. That folder is shared by the whole process, so it
 * has to be set before drivers are added to a machine.
 */
#include "host/driver_images.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "varstore/driver_entry.h"

namespace host {
namespace {

std::optional<std::string>& ChosenFolder() {
  static std::optional<std::string> folder;
  return folder;
}

std::vector<uint8_t> ReadImage(const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name + ".efi";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("host: cannot read the driver image " + path +
                             " (build it with: cmake --preset pe && cmake --build --preset pe)");
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void UseDriverImages(std::string folder) { ChosenFolder() = std::move(folder); }

std::optional<std::string> DriverImageFolder() {
  if (ChosenFolder()) return ChosenFolder();
  const char* env = std::getenv("NVRAM_DRIVER_IMAGES");
  // A variable that is set but empty counts as unset, so the linked-in drivers stay in use.
  if (env != nullptr && *env != '\0') return std::string(env);
  return std::nullopt;
}

void AddDriverFrom(Machine& machine, const std::string& name, EFI_IMAGE_ENTRY_POINT linkedIn) {
  if (auto folder = DriverImageFolder()) {
    machine.AddImageDriver(name, ReadImage(*folder, name));
  } else {
    machine.AddDriver(name, linkedIn);
  }
}

void AddVarstoreDriver(Machine& machine) { AddDriverFrom(machine, "varstore_smm", VarstoreSmmEntry); }

}  // namespace host

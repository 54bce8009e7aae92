// The credentials file's text. An accepted record written back as the file's
// own text reads the same, and a file the store accepts is a record too.
#include <variant>

#include "devices/credentials.h"
#include "fuzz_util.h"

using namespace kavro::devices;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = kavro::fuzz::text(data, size);
  const auto read = protocol::read_stored_device(text);
  const auto file = store::read_stored_file(text);
  if (const auto* f = std::get_if<store::StoredFile>(&file)) {
    const auto* device = std::get_if<protocol::StoredDevice>(&read);
    kavro::fuzz::check(device && *device == f->device);
  }
  const auto* device = std::get_if<protocol::StoredDevice>(&read);
  if (!device) return 0;
  const auto again = protocol::read_stored_device(store::to_file_text(*device));
  const auto* reread = std::get_if<protocol::StoredDevice>(&again);
  kavro::fuzz::check(reread && *reread == *device);
  return 0;
}

// A viewer's WebSocket messages as the session carries them out: the first
// input byte says whether the rest is a text command or a binary message,
// and whether the viewer is read-only. Whatever arrives, the server state
// stays usable: the next command still works.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "session/commands.h"
#include "support/app_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool binary = (data[0] & 1) != 0;
  const bool read_only = (data[0] & 2) != 0;
  testsupport::TestState test(read_only);
  auto queue = std::make_shared<qorl::hub::OutQueue>();
  auto client = test.state.hub->add_client(queue);
  qorl::server::RttSamples samples;
  auto message = std::make_shared<std::string>(kavro::fuzz::text(data + 1, size - 1));
  if (binary) {
    qorl::server::handle_binary(test.state, client, message, *message);
  } else {
    // A message may hold several lines: each is one command, as if sent apart.
    std::string_view rest = *message;
    while (true) {
      const auto end = rest.find('\n');
      qorl::server::handle_text(test.state, client, rest.substr(0, end), samples);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // A read-only viewer moves nothing; anyone else still can.
  while (test.input_rx.try_recv()) {
    kavro::fuzz::check(!read_only);
  }
  qorl::server::handle_text(test.state, client, "m,1,1", samples);
  kavro::fuzz::check(read_only || test.input_rx.try_recv().has_value());
  test.state.hub->remove_client(client->id);
  return 0;
}

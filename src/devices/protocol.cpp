#include "devices/protocol.h"

#include <set>
#include <vector>

namespace kavro::devices::protocol {
namespace {

using json = nlohmann::json;

// The values of a record by its field names, from either form; nullopt when
// the value is neither an object nor an array of exactly the fields (the
// trailing optional ones may be left out of an object only).
std::optional<std::vector<const json*>> fields(const json& v, const std::vector<std::string_view>& names) {
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != names.size()) return std::nullopt;
    for (size_t i = 0; i < names.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> string_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<PairedDevice> read_paired_device(const json& v) {
  auto f = fields(v, {"id", "name"});
  if (!f) return std::nullopt;
  auto id = string_of((*f)[0]);
  auto name = string_of((*f)[1]);
  if (!id || !name) return std::nullopt;
  return PairedDevice{*id, *name};
}

std::optional<PollDevice> read_poll_device(const json& v) {
  auto f = fields(v, {"enabled"});
  if (!f || !(*f)[0] || !(*f)[0]->is_boolean()) return std::nullopt;
  return PollDevice{(*f)[0]->get<bool>()};
}

std::optional<DeviceRequest> read_device_request(const json& v) {
  auto f = fields(v, {"id", "operation", "expiresAt"});
  if (!f || !(*f)[1]) return std::nullopt;
  auto id = string_of((*f)[0]);
  auto expires = string_of((*f)[2]);
  if (!id || !expires) return std::nullopt;
  return DeviceRequest{*id, (*f)[1]->dump(), *expires};
}

// Where a JSON value sits in a poll reply: which records check their keys
// for repeats, and where the raw operation lies.
enum class Role { poll, device, request, operation, other };

struct Frame {
  Role role;
  bool object;
  std::set<std::string> keys;
  std::string last_key;
  size_t index = 0;  // arrays: the next element's position
};

Role child_role(const Frame& parent) {
  const auto at = [&](std::string_view key, size_t index) {
    return parent.object ? parent.last_key == key : parent.index == index;
  };
  switch (parent.role) {
    case Role::poll:
      if (at("device", 0)) return Role::device;
      if (at("request", 1)) return Role::request;
      return Role::other;
    case Role::request:
      return at("operation", 1) ? Role::operation : Role::other;
    case Role::operation:
      return Role::operation;
    default:
      return Role::other;
  }
}

}  // namespace

std::optional<PairResponse> read_pair_response(const json& body) {
  auto f = fields(body, {"device", "token"});
  if (!f || !(*f)[0]) return std::nullopt;
  auto device = read_paired_device(*(*f)[0]);
  auto token = string_of((*f)[1]);
  if (!device || !token) return std::nullopt;
  return PairResponse{*device, *token};
}

std::optional<PollResponse> read_poll_response(std::string_view body) {
  std::vector<Frame> stack;
  bool repeated = false;
  // Each value ends an element of the array around it.
  const auto element_done = [&] {
    if (!stack.empty() && !stack.back().object) ++stack.back().index;
  };
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        const Role role = stack.empty() ? Role::poll : child_role(stack.back());
        stack.push_back(Frame{role, event == json::parse_event_t::object_start, {}, {}, 0});
        break;
      }
      case json::parse_event_t::key: {
        Frame& f = stack.back();
        f.last_key = parsed.get<std::string>();
        const bool checked = f.role == Role::poll || f.role == Role::device || f.role == Role::request;
        if (checked && !f.keys.insert(f.last_key).second) repeated = true;
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        element_done();
        break;
      case json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  const json value = json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  auto f = fields(value, {"device", "request"});
  if (!f || !(*f)[0]) return std::nullopt;
  auto device = read_poll_device(*(*f)[0]);
  if (!device) return std::nullopt;
  PollResponse out{*device, std::nullopt};
  if ((*f)[1] && !(*f)[1]->is_null()) {
    out.request = read_device_request(*(*f)[1]);
    if (!out.request) return std::nullopt;
  }
  return out;
}

namespace {

// A value of one operation key: missing keys are nullptr.
using Values = std::vector<const json*>;

// The variant's values from either form. In the array form the trailing
// `optional_tail` values may be left off; more values than the variant has
// is an error. In the object form every key is looked up by name.
std::optional<Values> operation_fields(const json& v, const std::vector<std::string_view>& names,
                                       size_t optional_tail) {
  if (v.is_object()) {
    Values out(names.size(), nullptr);
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) out[i] = &*it;
    }
    return out;
  }
  // The array's first element is the type name.
  const size_t given = v.size() - 1;
  if (given > names.size() || given + optional_tail < names.size()) return std::nullopt;
  Values out(names.size(), nullptr);
  for (size_t i = 0; i < given; ++i) out[i] = &v[i + 1];
  return out;
}

// A string or null (or missing): the value, or none; nullopt-of-nullopt for
// any other type.
std::optional<std::optional<std::string>> string_or_null(const json* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<DeviceOperation> read_exec(const json& v) {
  auto f = operation_fields(v, {"command", "cwd", "timeoutSeconds"}, 1);
  if (!f) return std::nullopt;
  auto command = string_of((*f)[0]);
  // In the array form "cwd" must be given (null allowed).
  if (!command || (v.is_array() && !(*f)[1])) return std::nullopt;
  auto cwd = string_or_null((*f)[1]);
  if (!cwd) return std::nullopt;
  DeviceOperation::Exec exec{*command, *cwd, 120};
  if (const json* t = (*f)[2]) {
    // Whole numbers from 0 to 2^64-1 only: no sign, fraction or exponent.
    if (t->is_number_unsigned()) {
      exec.timeout_seconds = t->get<uint64_t>();
    } else if (t->is_number_integer() && t->get<int64_t>() >= 0) {
      exec.timeout_seconds = static_cast<uint64_t>(t->get<int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return DeviceOperation{exec};
}

std::optional<DeviceOperation> read_path_operation(const json& v, bool write) {
  auto f = write ? operation_fields(v, {"path", "contentBase64"}, 0) : operation_fields(v, {"path"}, 0);
  if (!f) return std::nullopt;
  auto path = string_of((*f)[0]);
  if (!path) return std::nullopt;
  if (!write) return DeviceOperation{DeviceOperation::ReadFile{*path}};
  auto content = string_of((*f)[1]);
  if (!content) return std::nullopt;
  return DeviceOperation{DeviceOperation::WriteFile{*path, *content}};
}

std::optional<DeviceOperation> read_start_screen(const json& v) {
  auto f = operation_fields(v, {"pellmorUrl", "tunnelToken"}, 1);
  if (!f) return std::nullopt;
  auto url = string_of((*f)[0]);
  auto token = string_or_null((*f)[1]);
  if (!url || !token) return std::nullopt;
  return DeviceOperation{DeviceOperation::StartScreen{*url, *token}};
}

}  // namespace

std::optional<DeviceOperation> read_operation(std::string_view raw) {
  const json v = json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  const json* type = nullptr;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end()) type = &*it;
  } else if (v.is_array() && !v.empty()) {
    type = &v[0];
  }
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& name = type->get_ref<const std::string&>();
  // Operations without fields of their own: any other key is ignored, but
  // an array may hold nothing beside the name.
  const auto bare = [&](DeviceOperation op) -> std::optional<DeviceOperation> {
    if (v.is_array() && v.size() != 1) return std::nullopt;
    return op;
  };
  if (name == "exec") return read_exec(v);
  if (name == "read_file") return read_path_operation(v, false);
  if (name == "write_file") return read_path_operation(v, true);
  if (name == "list_dir") {
    auto read = read_path_operation(v, false);
    if (!read) return std::nullopt;
    return DeviceOperation{DeviceOperation::ListDir{std::get<DeviceOperation::ReadFile>(read->value).path}};
  }
  if (name == "info") return bare(DeviceOperation{DeviceOperation::Info{}});
  if (name == "start_screen") return read_start_screen(v);
  if (name == "stop_screen") return bare(DeviceOperation{DeviceOperation::StopScreen{}});
  return std::nullopt;
}

std::string DeviceOperation::describe() const {
  struct Describe {
    std::string operator()(const Exec& e) const { return "exec: " + e.command; }
    std::string operator()(const ReadFile& r) const { return "read: " + r.path; }
    std::string operator()(const WriteFile& w) const { return "write: " + w.path; }
    std::string operator()(const ListDir& l) const { return "ls: " + l.path; }
    std::string operator()(const Info&) const { return "info"; }
    std::string operator()(const StartScreen&) const { return "screen: share"; }
    std::string operator()(const StopScreen&) const { return "screen: stop"; }
  };
  return std::visit(Describe{}, value);
}

std::string DeviceResponse::body() const {
  nlohmann::ordered_json out;
  out["ok"] = ok;
  if (error) out["error"] = *error;
  if (result) out["result"] = *result;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::chrono::system_clock::time_point> read_expires_at(std::string_view text) {
  using namespace std::chrono;
  size_t at = 0;
  // Exactly `width` digits, or nothing.
  const auto number = [&](size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += width;
    return value;
  };
  const auto expect = [&](std::string_view chars) {
    if (at >= text.size() || chars.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto y = number(4);
  if (!y || !expect("-")) return std::nullopt;
  const auto mo = number(2);
  if (!mo || !expect("-")) return std::nullopt;
  const auto d = number(2);
  if (!d || !expect("T ")) return std::nullopt;
  const auto h = number(2);
  if (!h || !expect(":")) return std::nullopt;
  const auto mi = number(2);
  if (!mi || !expect(":")) return std::nullopt;
  const auto s = number(2);
  if (!s) return std::nullopt;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t first = at;
    int64_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  const std::string_view zone = text.substr(at);
  if (!zone.empty() && zone != "Z" && zone != "+00:00") return std::nullopt;
  const year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  if (*y < 1970 || !date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const sys_seconds whole = sys_days(date) + hours(*h) + minutes(*mi) + seconds(std::min(*s, 59));
  // The clock's nanoseconds end in 2262: a later time never expires.
  if (whole >= floor<seconds>(system_clock::time_point::max())) return system_clock::time_point::max();
  return system_clock::time_point(duration_cast<system_clock::duration>(whole.time_since_epoch()) +
                                  duration_cast<system_clock::duration>(fraction));
}

}  // namespace kavro::devices::protocol

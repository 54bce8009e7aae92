#include "devices/protocol.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "base/text.h"

namespace kavro::devices::protocol {
namespace {

using json = nlohmann::json;

// The values of a record by its field names, from either form; nullopt when
// the value is neither an object nor an array of exactly the fields (the
// trailing optional ones may be left out of an object only). As const as
// the record.
template <class J>
std::optional<std::vector<J*>> fields(J& v, const std::vector<std::string_view>& names) {
  std::vector<J*> out(names.size(), nullptr);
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

// The operation is moved out of the reply, not copied.
std::optional<DeviceRequest> read_device_request(json& v) {
  auto f = fields(v, {"id", "operation", "expiresAt"});
  if (!f || !(*f)[1]) return std::nullopt;
  auto id = string_of((*f)[0]);
  auto expires = string_of((*f)[2]);
  if (!id || !expires) return std::nullopt;
  return DeviceRequest{*id, std::move(*(*f)[1]), *expires};
}

// JSON text read event by event into `events`, exactly as nlohmann's reader
// reads it (RFC 8259: a byte order mark first is skipped, strings are valid
// UTF-8 with matched surrogate escapes, a whole number too large for 64 bits
// is a float, a float out of range is an error, nothing but white space
// after the value). Unlike nlohmann's reader, which gathers every string in
// two buffers of its own that double as they grow (three times a file to
// write, at their peak), each string is copied once, straight from the text
// into the one it is handed in. Iterative: nesting has no depth limit.
// False when the text is not JSON or `events` stopped the reading.
template <class Events>
class JsonText {
 public:
  JsonText(std::string_view text, Events& events) : text_(text), events_(events) {}

  bool read() {
    if (text_.starts_with('\xEF')) {
      if (!text_.starts_with("\xEF\xBB\xBF")) return false;
      at_ = 3;  // a byte order mark
    }
    std::vector<bool> open;  // the containers around the value: true for an object
    for (;;) {
      // A value starts here.
      space();
      if (at_ == text_.size()) return false;
      const char c = text_[at_];
      bool opened = false;
      if (c == '{' || c == '[') {
        ++at_;
        const bool object = c == '{';
        if (!(object ? events_.start_object() : events_.start_array())) return false;
        space();
        if (at_ < text_.size() && text_[at_] == (object ? '}' : ']')) {
          ++at_;
          if (!(object ? events_.end_object() : events_.end_array())) return false;
        } else {
          if (object && !key()) return false;
          open.push_back(object);
          opened = true;
        }
      } else if (!scalar()) {
        return false;
      }
      if (opened) continue;
      // A value has ended: the next one in its container, or the end of it.
      for (;;) {
        space();
        if (open.empty()) return at_ == text_.size();
        if (at_ == text_.size()) return false;
        const bool object = open.back();
        if (text_[at_] == ',') {
          ++at_;
          if (object && !key()) return false;
          break;
        }
        if (text_[at_] != (object ? '}' : ']')) return false;
        ++at_;
        open.pop_back();
        if (!(object ? events_.end_object() : events_.end_array())) return false;
      }
    }
  }

 private:
  void space() {
    static constexpr std::string_view kSpace = " \t\n\r";
    while (at_ < text_.size() && kSpace.find(text_[at_]) != std::string_view::npos) ++at_;
  }

  // An object's key and its colon.
  bool key() {
    space();
    std::string k;
    if (at_ == text_.size() || text_[at_] != '"' || !string(k) || !events_.key(k)) return false;
    space();
    if (at_ == text_.size() || text_[at_] != ':') return false;
    ++at_;
    return true;
  }

  bool scalar() {
    const char c = text_[at_];
    if (c == '"') {
      std::string v;
      return string(v) && events_.string(v);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_).starts_with(word)) {
        at_ += word.size();
        return word == "null" ? events_.null() : events_.boolean(word == "true");
      }
    }
    return false;
  }

  bool number() {
    const size_t start = at_;
    const auto digits = [&] {
      const size_t first = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > first;
    };
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;  // no digit may follow a leading zero; one that does ends the value
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
      whole = false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
      whole = false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (whole) {
      // A whole number that does not fit 64 bits is read as a float.
      if (negative) {
        int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return events_.number_integer(v);
      } else {
        uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return events_.number_unsigned(v);
      }
    }
    // As nlohmann reads floats, with strtod (in the C locale, whose decimal
    // point is the text's): a result too small becomes zero or subnormal,
    // one too large is infinite and refused.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const double v = ::strtod_l(std::string(first, last).c_str(), nullptr, c_locale);
    return std::isfinite(v) && events_.number_float(v);
  }

  // Four hexadecimal digits after "\u".
  std::optional<uint32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // The code point of a "\u" escape (two for a surrogate pair), as UTF-8.
  bool unicode_escape(std::string& out) {
    auto cp = hex4();
    if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return false;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (text_.substr(at_, 2) != "\\u") return false;
      at_ += 2;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (*cp < 0x80) {
      out += char(*cp);
    } else if (*cp < 0x800) {
      out += char(0xC0 | *cp >> 6);
      out += char(0x80 | (*cp & 0x3F));
    } else if (*cp < 0x10000) {
      out += char(0xE0 | *cp >> 12);
      out += char(0x80 | (*cp >> 6 & 0x3F));
      out += char(0x80 | (*cp & 0x3F));
    } else {
      out += char(0xF0 | *cp >> 18);
      out += char(0x80 | (*cp >> 12 & 0x3F));
      out += char(0x80 | (*cp >> 6 & 0x3F));
      out += char(0x80 | (*cp & 0x3F));
    }
    return true;
  }

  // A string, its quotes included. The text between escapes is copied in
  // runs, so a string without any is copied once, in one allocation; each
  // run must be well-formed UTF-8 (an escape or the closing quote cannot
  // continue a sequence).
  bool string(std::string& out) {
    size_t run = ++at_;
    const auto take_run = [&] {
      const std::string_view bytes = text_.substr(run, at_ - run);
      if (!qorl::text::is_valid_utf8(bytes)) return false;
      out.append(bytes);
      return true;
    };
    for (;;) {
      if (at_ == text_.size()) return false;
      const uint8_t c = uint8_t(text_[at_]);
      if (c == '"') {
        if (!take_run()) return false;
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (!take_run()) return false;
      ++at_;
      if (at_ == text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default:
          return false;
      }
      run = at_;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  Events& events_;
};

// Where a JSON value sits in a poll reply: which records check their keys
// for repeats, and where the operation lies.
enum class Role { poll, device, request, operation, other };

// A poll reply's value built from its reading as nlohmann builds one (a key
// given twice keeps its last value), each string moved in rather than
// copied, a file to write being most of a reply; a key given twice in one
// of the reply's own records ends the reading.
class PollReader {
 public:
  json value;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool start_object() { return open(json::object()); }
  bool start_array() { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    const bool checked = f.role == Role::poll || f.role == Role::device || f.role == Role::request;
    if (checked && !f.keys.insert(k).second) return false;
    f.last_key = k;
    slot_ = &(*f.value)[std::move(k)];
    return true;
  }

 private:
  struct Frame {
    json* value;
    Role role;
    std::set<std::string> keys;
    std::string last_key;
    size_t index = 0;  // arrays: the next element's position
  };

  Role child_role() const {
    const Frame& parent = stack_.back();
    const auto at = [&](std::string_view key, size_t index) {
      return parent.value->is_object() ? parent.last_key == key : parent.index == index;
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

  // Where a new value goes: the top, the end of the array being read, or
  // the object's last key.
  json* place(json v) {
    if (stack_.empty()) {
      value = std::move(v);
      return &value;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      ++f.index;
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    const Role role = stack_.empty() ? Role::poll : child_role();
    stack_.push_back(Frame{place(std::move(container)), role, {}, {}, 0});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  json* slot_ = nullptr;
};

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
  PollReader reader;
  if (!JsonText(body, reader).read()) return std::nullopt;
  json& value = reader.value;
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

// The variant's values from either form, missing keys as nullptr, as const
// as the operation. In the array form the trailing `optional_tail` values
// may be left off; more values than the variant has is an error. In the
// object form every key is looked up by name.
template <class J>
std::optional<std::vector<J*>> operation_fields(J& v, const std::vector<std::string_view>& names,
                                                size_t optional_tail) {
  std::vector<J*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) out[i] = &*it;
    }
    return out;
  }
  // The array's first element is the type name.
  const size_t given = v.size() - 1;
  if (given > names.size() || given + optional_tail < names.size()) return std::nullopt;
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

// A write's content is moved out of the operation, not copied.
std::optional<DeviceOperation> read_path_operation(json& v, bool write) {
  auto f = write ? operation_fields(v, {"path", "contentBase64"}, 0) : operation_fields(v, {"path"}, 0);
  if (!f) return std::nullopt;
  auto path = string_of((*f)[0]);
  if (!path) return std::nullopt;
  if (!write) return DeviceOperation{DeviceOperation::ReadFile{*path}};
  json* content = (*f)[1];
  if (!content || !content->is_string()) return std::nullopt;
  return DeviceOperation{DeviceOperation::WriteFile{*path, std::move(content->get_ref<std::string&>())}};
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

std::optional<DeviceOperation> read_operation(nlohmann::json v) {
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

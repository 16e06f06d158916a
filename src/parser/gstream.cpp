// G-stream packets: a 16-byte prefix, then one JSON event per line.
#include <simdjson.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "parser/readers.h"
#include "parser/wire.h"

namespace corvane::parser {

namespace {

using nlohmann::json;

constexpr size_t kPrefix = 16;
// Events are shallow; deeper nesting is refused so that consumers walking
// or copying an event recursively cannot run out of stack.
constexpr size_t kMaxDepth = 256;

// Builds one event without exceptions, with every number as a double.
class EventBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool key(string_t& k) {
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, the end of an array, or the member
  // named by the last key.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "event nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::string error_;
};

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

struct Field {
  std::string_view key;
  simdjson::dom::element value;
};

// Stable, so that of members with one name the last stays last. Events have
// a few dozen members at most, which an insertion sort orders without the
// buffer a merge sort allocates.
void sortByName(std::vector<Field>& fields) {
  auto before = [](const Field& a, const Field& b) { return common::NameBefore(a.key, b.key); };
  if (fields.size() > 32) {
    std::stable_sort(fields.begin(), fields.end(), before);
    return;
  }
  for (size_t i = 1; i < fields.size(); ++i) {
    Field f = fields[i];
    size_t j = i;
    for (; j > 0 && before(f, fields[j - 1]); --j) fields[j] = fields[j - 1];
    fields[j] = f;
  }
}

// An event from simdjson's document. False (nothing decided) for a nesting
// the exact reader refuses, so that it can refuse it in its own words.
bool fromDocument(const simdjson::dom::element& e, json& out, size_t depth) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      if (depth >= kMaxDepth) return false;
      out = json::object();
      // Members go in in name order, each at the map's end, where one
      // comparison places it; inserted as they come, each would search the
      // map. A repeated name keeps its last value, as the exact reader does.
      // One list per nesting level; a deque, so a deeper level's list never
      // moves this one.
      thread_local std::deque<std::vector<Field>> scratch;
      if (scratch.size() <= depth) scratch.resize(depth + 1);
      std::vector<Field>& fields = scratch[depth];
      fields.clear();
      for (auto field : simdjson::dom::object(e)) fields.push_back({field.key, field.value});
      sortByName(fields);
      auto& members = out.get_ref<json::object_t&>();
      bool ok = true;
      for (size_t i = 0; ok && i < fields.size(); ++i) {
        if (i + 1 < fields.size() && !common::NameBefore(fields[i].key, fields[i + 1].key)) continue;
        auto it = members.emplace_hint(members.end(), std::string(fields[i].key), nullptr);
        ok = fromDocument(fields[i].value, it->second, depth + 1);
      }
      // The lists outlive the line: one that an odd line made large goes.
      if (fields.capacity() > 1024) std::vector<Field>().swap(fields);
      return ok;
    }
    case element_type::ARRAY: {
      if (depth >= kMaxDepth) return false;
      out = json::array();
      for (auto item : simdjson::dom::array(e)) {
        out.push_back(nullptr);
        if (!fromDocument(item, out.back(), depth + 1)) return false;
      }
      return true;
    }
    case element_type::INT64: out = static_cast<double>(int64_t(e)); return true;
    case element_type::UINT64: out = static_cast<double>(uint64_t(e)); return true;
    case element_type::DOUBLE: out = double(e); return true;
    case element_type::STRING: out = std::string(std::string_view(e)); return true;
    case element_type::BOOL: out = bool(e); return true;
    case element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

}  // namespace

std::optional<json> readEventFast(std::string_view line) {
  // simdjson reads up to its padding past the end of the text; the line sits
  // inside the datagram, so it is copied into a padded buffer first.
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(line);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::element root;
  if (parser.parse(padded.data(), line.size(), false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  if (root.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  json out;
  if (!fromDocument(root, out, 0)) return std::nullopt;
  return out;
}

Result<json> readEventExact(std::string_view line) {
  EventBuilder b;
  bool ok = json::sax_parse(line.begin(), line.end(), &b, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return Error(b.error().empty() ? std::string("invalid JSON") : b.error());
  }
  json& v = b.root();
  if (v.is_null()) return json::object();  // "null" decodes to an empty event
  if (!v.is_object()) return Error::Format("event is a JSON {}, not an object", kindName(v));
  return std::move(v);
}

namespace {

Result<json> parseEvent(std::string_view line) {
  if (auto fast = readEventFast(line)) return std::move(*fast);
  Result<json> exact = readEventExact(line);
  if (exact || common::IsValidUtf8(line)) return exact;
  // File names are bytes to the server, so an event may carry some that are
  // not UTF-8. Read it with each such byte as U+FFFD, as records write
  // paths, rather than lose it and every other event of the packet.
  // A line that is no JSON even so keeps the complaint about what was sent.
  const std::string repaired = common::ReplaceInvalidUtf8(line);
  if (auto fast = readEventFast(repaired)) return std::move(*fast);
  if (auto again = readEventExact(repaired)) return again;
  return exact;
}

}  // namespace

Result<GStreamRecord> parseGStreamRecord(Bytes body) {
  if (body.size() < kPrefix) return Error::Format("gstream packet too short: {} bytes", body.size());
  GStreamRecord g;
  g.Begin = wire::U32(body.data());
  g.End = wire::U32(body.data() + 4);
  g.Ident = wire::U64(body.data() + 8);
  g.StreamType = static_cast<uint8_t>(g.Ident >> 56);

  std::string_view text = wire::Text(body.data() + kPrefix, body.size() - kPrefix);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);

  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = common::TrimSpace(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.empty()) continue;
    auto ev = parseEvent(line);
    if (!ev) return Error::Wrap("failed to parse gstream event JSON: %w", std::move(ev).error());
    g.Events.push_back(std::move(*ev));
  }
  return g;
}

}  // namespace corvane::parser

#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace corvane::common {
namespace {

// Byte classes for string encoding: 0 copies as is, 1 is an ASCII byte that
// needs an escape, 2 starts (or continues) a multi-byte sequence to check.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    default: {
      char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(e, sizeof e);
    }
  }
}

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (n bytes available), or 0 when the
// first byte does not start one. Overlong forms, surrogates and code points
// above U+10FFFF are invalid, so each of their bytes is replaced on its own.
size_t validSequence(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) {
    return (n >= 2 && isCont(p[1])) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi && isCont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && isCont(p[2]) && isCont(p[3])) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const uint8_t cls = kClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const size_t len = validSequence(p + i, n - i);
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    appendEscapedAscii(out, p[i]);
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

Status AppendJsonDouble(std::string& out, double v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  if (std::isinf(v)) return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char tmp[64];
  const double a = std::fabs(v);
  // Plain decimal in the everyday range, exponent form outside it.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = r.ptr;
  if (exp) {
    // to_chars writes at least two exponent digits; "e-07" reads as "e-7".
    const size_t len = static_cast<size_t>(end - tmp);
    if (len >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  out.append(tmp, static_cast<size_t>(end - tmp));
  return Ok();
}

void JsonWriter::appendString(std::string_view s) { AppendJsonString(buf_, s); }

void JsonWriter::Int(int64_t v) {
  comma();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, static_cast<size_t>(r.ptr - tmp));
  need_comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  comma();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, static_cast<size_t>(r.ptr - tmp));
  need_comma_ = true;
}

Status JsonWriter::Double(double v) {
  if (!std::isfinite(v)) return AppendJsonDouble(buf_, v);
  comma();
  Status st = AppendJsonDouble(buf_, v);
  need_comma_ = true;
  return st;
}

Status WriteJson(JsonWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      w.Null();
      return Ok();
    case T::boolean:
      w.Bool(v.get<bool>());
      return Ok();
    case T::number_integer:
      w.Int(v.get<int64_t>());
      return Ok();
    case T::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return Ok();
    case T::number_float:
      return w.Double(v.get<double>());
    case T::string:
      w.String(v.get_ref<const std::string&>());
      return Ok();
    case T::array:
      w.BeginArray();
      for (const auto& e : v) {
        if (Status st = WriteJson(w, e); !st) return st;
      }
      w.EndArray();
      return Ok();
    case T::object:
      // std::map iteration is already ascending byte order of the names.
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        if (Status st = WriteJson(w, it.value()); !st) return st;
      }
      w.EndObject();
      return Ok();
    case T::binary:
      return Error("json: unsupported type: binary");
    case T::discarded:
      return Error("json: unsupported type: discarded");
  }
  return Error("json: unsupported type");
}

Result<std::string> EncodeJson(const nlohmann::json& v) {
  JsonWriter w;
  if (Status st = WriteJson(w, v); !st) return st.error();
  return w.Take();
}

}  // namespace corvane::common

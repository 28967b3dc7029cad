/*
 * Converts storage values to and from their stored bytes and words the errors for both directions.
 * Encoding hands the whole value to the proto codec. Decoding checks the tag, and a boolean's
 * byte, on a separate reader before the codec reads the value, and a failure carries its kind plus
 * the tag or byte that message() later prints.
 */
#include "persist/storage.hpp"

#include <fmt/format.h>

#include "persist/storage_access.hpp"
#include "proto/codec.hpp"

namespace ostrel_core::storage {

std::string Refused::message() const {
  if (kind == RefusedKind::Unreadable) {
    return fmt::format("mod `{}`: its storage could not be read at start; nothing is written this run",
                       mod_id);
  }
  return fmt::format("mod `{}`: storage is full ({} bytes of {})", mod_id, bytes, quota);
}

bool is_storable_text(std::string_view text) {
  return proto::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::vector<std::uint8_t> encode_value(const Value& v) { return proto::encode(v); }

std::string ValueError::message() const {
  switch (kind_) {
    case ValueErrorKind::BadTag:
      return "value is empty or its tag is malformed";
    case ValueErrorKind::UnknownTag:
      return fmt::format("unknown value tag {}, expected 0, 1 or 2", tag_);
    case ValueErrorKind::BadBoolean:
      return fmt::format("boolean byte is {}, not 0 or 1", byte_);
    case ValueErrorKind::BadText:
      return "text value is not valid UTF-8";
    case ValueErrorKind::TextTooLong:
      return "text value is longer than the bytes stored";
    case ValueErrorKind::Truncated:
      // Truncated covers several tags, so the stored tag picks the wording: 1 is a number, whose
      // size is fixed.
      return tag_ == 1 ? "number value needs 8 bytes" : "value is truncated";
  }
  // Reached only if kind_ holds no listed enumerator, since every case above returns.
  return "value cannot be read";
}

std::expected<Value, ValueError> decode_value(std::span<const std::uint8_t> bytes) {
  // Starts at the first byte again, because read_value consumes the tag itself; tag_reader's
  // progress does not move it.
  proto::Reader r(bytes);
  // Peek at the tag first so that the error can name what went wrong.
  proto::Reader tag_reader(bytes);
  const std::uint32_t tag = tag_reader.u32();
  if (!tag_reader.ok()) return std::unexpected(ValueError::of(ValueErrorKind::BadTag));
  if (tag > 2) return std::unexpected(ValueError::of(ValueErrorKind::UnknownTag, tag));
  // Bytes 02 05 stop here with the 5 kept for the message; a lone 02 has no byte to check and goes
  // on to read_value.
  if (tag == 2 && tag_reader.remaining() > 0) {
    const std::uint8_t b = tag_reader.byte();
    if (b > 1) return std::unexpected(ValueError::of(ValueErrorKind::BadBoolean, tag, b));
  }
  Value v;
  proto::read_value(r, v);
  if (r.ok()) return v;
  switch (r.code()) {
    case proto::DecodeCode::BadUtf8:
      return std::unexpected(ValueError::of(ValueErrorKind::BadText, tag));
    case proto::DecodeCode::CountTooLarge:
      return std::unexpected(ValueError::of(ValueErrorKind::TextTooLong, tag));
    default:
      return std::unexpected(ValueError::of(ValueErrorKind::Truncated, tag));
  }
}

}  // namespace ostrel_core::storage

// zstd frames made and read one after another on one thread, which keeps its contexts: each call
// gives what it gives on a thread of its own, whatever the calls before it did.

#include "persist/compress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ostrel_core::persist {
namespace {

std::vector<std::uint8_t> sample_bytes() {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 20000; ++i) out.push_back(static_cast<std::uint8_t>((i * 31) % 97 + (i / 500)));
  return out;
}

// What a thread that never compressed before makes of `data`.
std::vector<std::uint8_t> fresh_frame(const std::vector<std::uint8_t>& data, const Dictionary* dict) {
  std::vector<std::uint8_t> frame;
  std::thread([&] { frame = *compress(data, dict); }).join();
  return frame;
}

TEST(Compress, EachCallOnOneThreadIsAsOnAFreshThread) {
  const auto data = sample_bytes();
  const Dictionary dict{1, std::vector<std::uint8_t>(data.begin() + 100, data.begin() + 4100)};
  const auto plain = fresh_frame(data, nullptr);
  const auto with_dict = fresh_frame(data, &dict);
  ASSERT_NE(plain, with_dict);

  // A frame left half read, then whole frames.
  const std::vector<std::uint8_t> half(plain.begin(),
                                       plain.begin() + static_cast<std::ptrdiff_t>(plain.size() / 2));
  auto cut = decompress(half, data.size());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "zstd frame is truncated");
  EXPECT_EQ(decompress(plain, data.size()), data);

  // The dictionary of one call is not the next call's.
  EXPECT_EQ(compress(data, &dict), with_dict);
  EXPECT_EQ(decompress(with_dict, data.size(), &dict), data);
  EXPECT_EQ(compress(data), plain);
  EXPECT_EQ(decompress(plain, data.size()), data);

  // A refusal over the limit, then the same frame within it.
  auto over = decompress(plain, data.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(decompress(plain, data.size()), data);
  EXPECT_EQ(compress(data, &dict), with_dict);
}

}  // namespace
}  // namespace ostrel_core::persist

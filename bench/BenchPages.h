// The document page the image-library benchmarks work on: an A4 page at 300 dpi.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxbench {

constexpr int kPageWidth = 2480, kPageHeight = 3508;

// White paper with lines of dark word-like blocks and a grey picture area.
inline std::vector<uint8_t> DocumentPage(int channels) {
  std::vector<uint8_t> page(static_cast<size_t>(kPageWidth) * kPageHeight * channels, 235);
  uint32_t state = 12345;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  for (int line = 300; line + 40 < kPageHeight - 300; line += 60) {
    for (int x = 250; x < kPageWidth - 250;) {
      const int word = 30 + static_cast<int>(next() % 160);
      for (int y = line; y < line + 34; ++y)
        for (int i = x; i < x + word && i < kPageWidth - 250; ++i)
          for (int c = 0; c < channels; ++c)
            page[(static_cast<size_t>(y) * kPageWidth + i) * channels + c] =
                static_cast<uint8_t>(30 + (next() & 15) + 20 * c);
      x += word + 25;
    }
  }
  for (int y = 1200; y < 2000; ++y)
    for (int x = 600; x < 1900; ++x)
      for (int c = 0; c < channels; ++c)
        page[(static_cast<size_t>(y) * kPageWidth + x) * channels + c] = static_cast<uint8_t>((x + y * (c + 1)) & 0xFF);
  return page;
}

}  // namespace qxbench

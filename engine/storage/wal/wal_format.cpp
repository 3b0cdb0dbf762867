// The write-ahead log layout and checksums (see wal_format.hpp).
#include "engine/storage/wal/wal_format.hpp"

#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define VANTU_WAL_CHECKSUM_AVX2 1
#endif

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/io/buffer.hpp"
#include "engine/storage/wal/crc32c.hpp"

namespace vantu::core::storage::wal {
namespace {

uint32_t load_be(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void store_be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The checksum's words in the order the log's magic names: a native-order word is loaded as it
// is, the other order costs one byte swap a word. Eight pairs a round, so the loop's own work is
// spread over 64 bytes and the round is four additions a pair.
template <bool kSwap>
Checksum checksum_words(uint32_t s0, uint32_t s1, const uint8_t* p, size_t size) {
  auto word = [](const uint8_t* q) {
    uint32_t w;
    std::memcpy(&w, q, 4);
    if constexpr (kSwap) w = __builtin_bswap32(w);
    return w;
  };
  const uint8_t* end = p + size;
  const uint8_t* block_end = p + (size & ~size_t(63));
  for (; p < block_end; p += 64) {
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8) {
      s0 += word(p + i);
      s0 += s1;
      s1 += word(p + i + 4);
      s1 += s0;
    }
  }
  for (; p < end; p += 8) {
    s0 += word(p) + s1;
    s1 += word(p + 4) + s0;
  }
  return {s0, s1};
}

#ifdef VANTU_WAL_CHECKSUM_AVX2
// Over a whole page the checksum is linear in the page's words: from a zero seed the word at
// index i adds weight_0[i] times itself to s0 and weight_1[i] times itself to s1 (entries of the
// step's powers, modulo 2^32), and the seed enters through the step's power over the page. With
// eight 32-bit multiplies an instruction that is a dot product, no longer a chain of additions.
struct PageWeights {
  uint32_t m00 = 1, m01 = 0, m10 = 0, m11 = 1;  // the step's power over the page
  std::vector<uint32_t> weight_0, weight_1;
};

PageWeights make_page_weights(uint32_t page_size) {
  // Pair k of n adds (a, a + b) times the step's power n - 1 - k, the step being
  // (s0, s1) -> (s0 + s1, s0 + 2 * s1); walk the pairs from the last, one power at a time.
  const size_t pairs = page_size / 8;
  PageWeights w;
  w.weight_0.resize(2 * pairs);
  w.weight_1.resize(2 * pairs);
  uint32_t p00 = 1, p01 = 0, p10 = 0, p11 = 1;
  for (size_t k = pairs; k-- > 0;) {
    w.weight_0[2 * k] = p00 + p01, w.weight_0[2 * k + 1] = p01;
    w.weight_1[2 * k] = p10 + p11, w.weight_1[2 * k + 1] = p11;
    const uint32_t n00 = p00 + p01, n01 = p00 + 2 * p01, n10 = p10 + p11, n11 = p10 + 2 * p11;
    p00 = n00, p01 = n01, p10 = n10, p11 = n11;
  }
  w.m00 = p00, w.m01 = p01, w.m10 = p10, w.m11 = p11;
  return w;
}

// One set of weights a page size (512 to 65536 bytes), made on first use.
const PageWeights& page_weights(uint32_t page_size) {
  static std::once_flag made[8];
  static PageWeights weights[8];
  const int i = std::countr_zero(page_size) - 9;
  std::call_once(made[i], [&] { weights[i] = make_page_weights(page_size); });
  return weights[i];
}

uint32_t sum_lanes(__m256i v) __attribute__((target("avx2")));
uint32_t sum_lanes(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return uint32_t(_mm_cvtsi128_si32(s));
}

template <bool kSwap>
__attribute__((target("avx2"))) Checksum checksum_page_avx2(Checksum seed, const uint8_t* p, uint32_t page_size) {
  const PageWeights& w = page_weights(page_size);
  const uint32_t* w0 = w.weight_0.data();
  const uint32_t* w1 = w.weight_1.data();
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                        11, 10, 9, 8, 15, 14, 13, 12);
  __m256i acc_0 = _mm256_setzero_si256(), acc_1 = _mm256_setzero_si256();
  const size_t words = page_size / 4;  // a multiple of 32
  for (size_t i = 0; i < words; i += 32) {
#pragma GCC unroll 4
    for (size_t j = i; j < i + 32; j += 8) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * j));
      if constexpr (kSwap) v = _mm256_shuffle_epi8(v, swap);
      acc_0 = _mm256_add_epi32(acc_0, _mm256_mullo_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + j))));
      acc_1 = _mm256_add_epi32(acc_1, _mm256_mullo_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + j))));
    }
  }
  return {w.m00 * seed.first + w.m01 * seed.second + sum_lanes(acc_0),
          w.m10 * seed.first + w.m11 * seed.second + sum_lanes(acc_1)};
}

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kAvx2 = detect_avx2();
#endif

}  // namespace

bool is_valid_page_size(uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

Checksum wal_checksum(Checksum seed, std::span<const uint8_t> bytes, bool little_endian) {
  VANTU_ASSERT(bytes.size() % 8 == 0, "buffer must be a multiple of 8");
  constexpr bool native_le = std::endian::native == std::endian::little;
#ifdef VANTU_WAL_CHECKSUM_AVX2
  if (kAvx2 && is_valid_page_size(uint32_t(bytes.size())) && bytes.size() == uint32_t(bytes.size())) {
    if (little_endian == native_le) return checksum_page_avx2<false>(seed, bytes.data(), uint32_t(bytes.size()));
    return checksum_page_avx2<true>(seed, bytes.data(), uint32_t(bytes.size()));
  }
#endif
  if (little_endian == native_le) return checksum_words<false>(seed.first, seed.second, bytes.data(), bytes.size());
  return checksum_words<true>(seed.first, seed.second, bytes.data(), bytes.size());
}

WalFrameChain::WalFrameChain(uint32_t page_size) {
  // Each 8-byte step maps (s0, s1) to (s0 + s1, s0 + 2 * s1) plus the data: the frame's matrix is
  // that step's power over the 8 header bytes and the page (arithmetic modulo 2^32).
  uint32_t b00 = 1, b01 = 1, b10 = 1, b11 = 2;
  for (uint64_t n = 1 + uint64_t(page_size) / 8; n != 0; n >>= 1) {
    if (n & 1) {
      const uint32_t r00 = m00_ * b00 + m01_ * b10, r01 = m00_ * b01 + m01_ * b11;
      const uint32_t r10 = m10_ * b00 + m11_ * b10, r11 = m10_ * b01 + m11_ * b11;
      m00_ = r00, m01_ = r01, m10_ = r10, m11_ = r11;
    }
    const uint32_t q00 = b00 * b00 + b01 * b10, q01 = b00 * b01 + b01 * b11;
    const uint32_t q10 = b10 * b00 + b11 * b10, q11 = b10 * b01 + b11 * b11;
    b00 = q00, b01 = q01, b10 = q10, b11 = q11;
  }
}

Checksum WalFrameChain::next(Checksum prev, Checksum content) const {
  return {m00_ * prev.first + m01_ * prev.second + content.first, m10_ * prev.first + m11_ * prev.second + content.second};
}

Checksum WalFrameChain::content(Checksum prev, Checksum checksum) const {
  return {checksum.first - (m00_ * prev.first + m01_ * prev.second),
          checksum.second - (m10_ * prev.first + m11_ * prev.second)};
}

std::array<uint8_t, WAL_HEADER_SIZE> WalHeader::to_bytes() const {
  std::array<uint8_t, WAL_HEADER_SIZE> b{};
  const uint32_t f[8] = {magic, file_format, page_size, checkpoint_seq, salt_1, salt_2, checksum_1, checksum_2};
  for (int i = 0; i < 8; ++i) store_be(b.data() + 4 * i, f[i]);
  return b;
}

WalHeader WalHeader::from_bytes(std::span<const uint8_t> b) {
  VANTU_ASSERT(b.size() >= WAL_HEADER_SIZE, "header needs {} bytes", WAL_HEADER_SIZE);
  WalHeader h;
  uint32_t* f[8] = {&h.magic, &h.file_format, &h.page_size, &h.checkpoint_seq,
                    &h.salt_1, &h.salt_2, &h.checksum_1, &h.checksum_2};
  for (int i = 0; i < 8; ++i) *f[i] = load_be(b.data() + 4 * i);
  return h;
}

void WalHeader::seal() {
  auto b = to_bytes();
  auto [c1, c2] = wal_checksum({0, 0}, std::span<const uint8_t>(b.data(), 24), checksum_le());
  checksum_1 = c1;
  checksum_2 = c2;
}

bool WalHeader::is_valid() const {
  if (magic != WAL_MAGIC_LE && magic != WAL_MAGIC_BE) return false;
  if (!is_valid_page_size(page_size)) return false;
  auto b = to_bytes();
  return wal_checksum({0, 0}, std::span<const uint8_t>(b.data(), 24), checksum_le()) == checksum();
}

Checksum prepare_wal_frame_header(std::span<uint8_t> out, const WalHeader& header, Checksum prev, uint32_t page_number,
                                  uint32_t db_size, std::span<const uint8_t> page) {
  VANTU_ASSERT(out.size() == WAL_FRAME_HEADER_SIZE, "frame header buffer of {} bytes", out.size());
  VANTU_ASSERT(page.size() % 8 == 0, "buffer must be a multiple of 8");
  uint8_t* f = out.data();
  store_be(f, page_number);
  store_be(f + 4, db_size);
  store_be(f + 8, header.salt_1);
  store_be(f + 12, header.salt_2);
  Checksum c = wal_checksum(prev, out.first(8), header.checksum_le());
  c = wal_checksum(c, page, header.checksum_le());
  store_be(f + 16, c.first);
  store_be(f + 20, c.second);
  return c;
}

Checksum prepare_wal_frame_into(std::span<uint8_t> frame, const WalHeader& header, Checksum prev, uint32_t page_number,
                                uint32_t db_size, std::span<const uint8_t> page) {
  VANTU_ASSERT(page.size() + WAL_FRAME_HEADER_SIZE == frame.size(), "page {} does not fit frame {}", page.size(),
               frame.size());
  VANTU_ASSERT(page.size() % 8 == 0, "buffer must be a multiple of 8");
  uint8_t* f = frame.data();
  std::memcpy(f + WAL_FRAME_HEADER_SIZE, page.data(), page.size());
  store_be(f, page_number);
  store_be(f + 4, db_size);
  store_be(f + 8, header.salt_1);
  store_be(f + 12, header.salt_2);
  Checksum c = wal_checksum(prev, frame.first(8), header.checksum_le());
  c = wal_checksum(c, page, header.checksum_le());
  store_be(f + 16, c.first);
  store_be(f + 20, c.second);
  return c;
}

std::pair<WalFrameHeader, std::span<const uint8_t>> parse_wal_frame_header(std::span<const uint8_t> b) {
  VANTU_ASSERT(b.size() >= WAL_FRAME_HEADER_SIZE, "frame header needs {} bytes", WAL_FRAME_HEADER_SIZE);
  WalFrameHeader h{load_be(b.data()),      load_be(b.data() + 4),  load_be(b.data() + 8),
                   load_be(b.data() + 12), load_be(b.data() + 16), load_be(b.data() + 20)};
  return {h, b.subspan(WAL_FRAME_HEADER_SIZE)};
}

Result<Completion> begin_write_wal_header(File& file, const WalHeader& header) {
  auto bytes = header.to_bytes();
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  Completion c = Completion::new_write([](CompletionOutcome o) {
    if (o.has_value()) {
      VANTU_ASSERT(*o == int64_t(WAL_HEADER_SIZE), "wal header wrote({}) != expected({})", *o, WAL_HEADER_SIZE);
    }
  });
  return file.pwrite(0, std::move(buf), std::move(c));
}

Result<std::optional<std::vector<uint8_t>>> read_exact_bytes_from_file(IO& io, File& file, uint64_t offset,
                                                                       size_t length) {
  auto buf = make_buffer(Buffer::new_temporary(length));
  auto got = std::make_shared<int64_t>(0);
  Completion c = Completion::new_read(buf, [got](ReadOutcome o) -> std::optional<CompletionError> {
    if (o.has_value()) *got = o->bytes_read;
    return std::nullopt;
  });
  Completion issued = TRY(file.pread(offset, std::move(c)));
  TRY(io.wait_for_completion(issued));
  if (*got != int64_t(length)) return std::optional<std::vector<uint8_t>>{};
  auto s = buf->as_slice();
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(s.begin(), s.begin() + length));
}

Result<std::optional<WalHeader>> read_validated_wal_header_from_file(IO& io, File& file) {
  auto bytes = TRY(read_exact_bytes_from_file(io, file, 0, WAL_HEADER_SIZE));
  if (!bytes) return std::optional<WalHeader>{};
  WalHeader h = WalHeader::from_bytes(*bytes);
  if (!h.is_valid()) return std::optional<WalHeader>{};
  return std::optional<WalHeader>(h);
}

Result<DatabaseIdentity> database_identity_from_header_bytes(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  if (bytes.size() < 100)
    return std::unexpected(NerthError::Corrupt(fmt::format("database header must be at least {} bytes, got {}", 100,
                                                           bytes.size())));
  if (std::memcmp(bytes.data(), kMagic, 16) != 0)
    return std::unexpected(NerthError::Corrupt("database header magic mismatch"));
  return DatabaseIdentity{load_be(bytes.data() + 28), crc32c(bytes.first(100))};
}

}  // namespace vantu::core::storage::wal

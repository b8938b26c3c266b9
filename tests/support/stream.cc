/*
 * Builds an HLS media playlist in memory along with the files it refers to and the plaintext
 * expected from them. Each segment's bytes derive from its sequence number, are encrypted if a key
 * is set, and go to the file list, while the clear bytes accumulate separately. Tags and key
 * changes affect only segments added afterwards, so call order matters. Nothing reaches disk until
 * WriteTo.
 */
#include "support/stream.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/tempdir.h"

namespace testing_support {

std::string SegmentBytes(uint64_t seq, size_t size) {
  std::string out(size, '\0');
  uint64_t state = seq * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  for (size_t i = 0; i < size; i += 8) {
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The inner bound cuts the last word short: for size 13, the second word supplies 5 bytes.
    // Shifting low byte first keeps the output independent of host byte order.
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      out[i + k] = static_cast<char>(z >> (8 * k));
    }
  }
  return out;
}

std::string EncryptAes128Cbc(std::string_view plain, std::string_view key,
                             std::string_view iv) {
  if (key.size() != 16 || iv.size() != 16) std::abort();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, u(key), u(iv));
  // Padding adds 1 to 16 bytes, so one extra block suffices: 5000 bytes become 5008, and 4096
  // become 4112.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx.get(), o, &n, u(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + n, &tail);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

std::string SequenceIv(uint64_t seq) {
  std::string iv(16, '\0');
  // Sequence number 258 sets iv[14] to 1 and iv[15] to 2.
  for (int i = 15; i >= 8; --i, seq >>= 8) iv[i] = static_cast<char>(seq & 0xff);
  return iv;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Out of line: inlined into a test body, g++ 12 warns falsely about the
// copy of a long literal.
void Stream::Tag(std::string line) { pending_.push_back(std::move(line)); }

void Stream::SetKey(std::string key, std::string iv) {
  key_ = std::move(key);
  iv_ = std::move(iv);
}

uint64_t Stream::Segment(size_t size, const std::string& uriPrefix) {
  uint64_t seq = next_++;
  std::string name = "seg" + std::to_string(seq) + ".ts";
  std::string plain = SegmentBytes(seq, size);
  std::string served =
      key_.empty() ? plain
                   : EncryptAes128Cbc(plain, key_, iv_.empty() ? SequenceIv(seq) : iv_);
  // Pending tags go just ahead of this segment's EXTINF; any queued after the last segment never
  // reach the playlist.
  for (const std::string& line : pending_) body_ += line + "\n";
  pending_.clear();
  body_ += "#EXTINF:4.000,\n" + uriPrefix + name + "\n";
  plain_ += plain;
  // Stored without uriPrefix, which appears only in the playlist line.
  files_.emplace_back(name, std::move(served));
  return seq;
}

void Stream::Segments(int count, size_t size, const std::string& uriPrefix) {
  // Sizes vary around `size` so that some are multiples of the block size
  // and some are not.
  for (int i = 0; i < count; ++i) Segment(size + static_cast<size_t>(i % 3) * 7, uriPrefix);
}

void Stream::AddFile(std::string name, std::string content) {
  files_.emplace_back(std::move(name), std::move(content));
}

std::string Stream::Playlist() const {
  std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n"
      "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first_) + "\n";
  return text + body_ + "#EXT-X-ENDLIST\n";
}

std::string Stream::Plaintext() const { return plain_; }

void Stream::WriteTo(const std::string& dir, const std::string& playlistName) const {
  for (const auto& [name, content] : files_) {
    std::string path = dir + "/" + name;
    // A name may contain subdirectories, which must exist before the file can be opened.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
  }
  WriteFile(dir + "/" + playlistName, Playlist());
}

}  // namespace testing_support

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// Deterministic pseudo-random bytes for segment `seq`: the same arguments
// always give the same bytes, different sequence numbers different bytes.
std::string SegmentBytes(uint64_t seq, size_t size);

// AES-128-CBC encryption with PKCS#7 padding (a whole block of padding when
// the text is a multiple of 16). `key` and `iv` must be 16 bytes.
std::string EncryptAes128Cbc(std::string_view plain, std::string_view key,
                             std::string_view iv);

// The IV of a segment without an explicit one: eight zero bytes, then the
// sequence number big-endian.
std::string SequenceIv(uint64_t seq);

// Lower-case hexadecimal of `bytes`.
std::string Hex(std::string_view bytes);

// A media playlist and the files it names, built segment by segment, with
// the plaintext the tool must produce from it.
//
//   Stream s(/*mediaSequence=*/100);
//   s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"");
//   s.SetKey(key);               // encrypt from here on, sequence IVs
//   s.AddFile("k.bin", key);
//   s.Segments(3, 5000);
//   s.WriteTo(dir);              // list.m3u8, seg100.ts ... k.bin
class Stream {
 public:
  explicit Stream(uint64_t mediaSequence = 0) : next_(mediaSequence), first_(mediaSequence) {}

  // A raw line written before the next segment (a key tag, say).
  void Tag(std::string line);
  // Encrypts the following segments with `key` and `iv` (16 bytes each), or
  // with each segment's sequence IV when `iv` is empty. Emits no tag.
  void SetKey(std::string key, std::string iv = "");
  // Stores the following segments as they are.
  void ClearKey() { key_.clear(), iv_.clear(); }

  // Adds a segment of `size` plaintext bytes, stored as "seg<seq>.ts" and
  // named in the playlist as `uriPrefix` + that name. Returns its number.
  uint64_t Segment(size_t size, const std::string& uriPrefix = "");
  // Adds `count` segments of sizes near `size` (varied, some multiples of 16).
  void Segments(int count, size_t size, const std::string& uriPrefix = "");
  // Adds a file served beside the segments (a key, say).
  void AddFile(std::string name, std::string content);

  std::string Playlist() const;
  // The concatenated plaintext of every segment, in playlist order.
  std::string Plaintext() const;
  // The files to serve: segments as served (encrypted where a key is set)
  // and the added files, by name.
  const std::vector<std::pair<std::string, std::string>>& Files() const { return files_; }
  // Writes every file and the playlist (as `playlistName`) into `dir`.
  void WriteTo(const std::string& dir,
               const std::string& playlistName = "list.m3u8") const;

 private:
  uint64_t next_;
  uint64_t first_;
  std::string key_;
  std::string iv_;
  std::vector<std::string> pending_;
  std::string body_;  // playlist lines after the header
  std::string plain_;
  std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace testing_support

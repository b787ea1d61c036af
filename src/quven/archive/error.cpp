/*
 * Builds the ArchiveError kinds whose payload is not text, and renders each kind as one message.
 * The text kinds prefix their text, InstanceDigest names its index, and Codec uses the wrapped
 * CodecError's own display.
 */
#include "quven/archive/error.h"

namespace quven {

ArchiveError ArchiveError::instance_digest(uint64_t index) {
  ArchiveError e(Kind::InstanceDigest);
  e.index_ = index;
  return e;
}

ArchiveError ArchiveError::codec(CodecError error) {
  ArchiveError e(Kind::Codec);
  e.codec_ = std::move(error);
  return e;
}

std::string ArchiveError::display() const {
  switch (kind_) {
    case Kind::NotArchive: return "not a Quven DICOM archive";
    case Kind::Corrupt: return "corrupt archive: " + text_;
    case Kind::Unsupported: return "unsupported archive: " + text_;
    case Kind::InstanceDigest: return "instance " + std::to_string(index_) + " does not match its SHA-256";
    case Kind::Codec: return codec_->display();
    case Kind::Zstd: return "zstd: " + text_;
    case Kind::TooLarge: return "too large: " + text_;
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace quven

#include "internal/overlay/types.h"

#include "pkg/format/format.h"

namespace orvane::overlay {

std::string ToString(MergeMode mode) {
  switch (mode) {
    case MergeMode::None:
      return "None";
    case MergeMode::HardLink:
      return "HardLink";
    case MergeMode::Copy:
      return "Copy";
    case MergeMode::Move:
      return "Move";
  }
  return format::Sprintf("UnknownMergeMode(%d)", static_cast<unsigned>(mode));
}

std::string ToString(FileType type) {
  switch (type) {
    case FileType::Unknown:
      return "Unknown";
    case FileType::NotExist:
      return "NotExist";
    case FileType::Regular:
      return "Regular";
    case FileType::Whiteout:
      return "Whiteout";
    case FileType::CharDevice:
      return "CharDevice";
    case FileType::BlockDevice:
      return "BlockDevice";
    case FileType::NamedPipe:
      return "NamedPipe";
    case FileType::Symlink:
      return "Symlink";
    case FileType::Socket:
      return "Socket";
    case FileType::Dir:
      return "Dir";
    case FileType::OpaqueDir:
      return "OpaqueDir";
  }
  return "Unknown";
}

}  // namespace orvane::overlay

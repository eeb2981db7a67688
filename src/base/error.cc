/*
 * Turns errors into text. An Error holds one payload of a variant, and both of its text forms
 * visit that payload: MessageVisitor gives the sentence for people, DebugVisitor the fields, which
 * Error::debug puts after the variant's name. Nested errors render themselves, so a chain of
 * sources unfolds through their debug(). Positions in the variant tie the parts together: they
 * index the name table and select the prefixes of the Chained and Text payloads, so the order must
 * agree throughout. Other functions here build I/O errors and general-purpose dynamic errors.
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cstring>

namespace quelm {
namespace {

// A dynamic error made from ready strings. Its source may be null, and debug() then leaves that
// field out.
class PlainDynError final : public DynError {
 public:
  PlainDynError(std::string type_name, std::string message, DynErrorPtr source)
      : type_name_(std::move(type_name)), message_(std::move(message)), source_(std::move(source)) {}
  std::string message() const override { return message_; }
  std::string debug() const override {
    std::string out = fmt::format("{} {{ msg: {:?}", type_name_, message_);
    if (source_) out += fmt::format(", source: {}", source_->debug());
    return out + " }";
  }
  DynErrorPtr source() const override { return source_; }

 private:
  std::string type_name_;
  std::string message_;
  DynErrorPtr source_;
};

// Gives an errno value a fixed name, which unlike the text of strerror does not vary with the
// locale. Values without a case become "Uncategorized"; from_errno also stores the number, so they
// can still be told apart.
const char* errno_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOSPC: return "StorageFull";
    case EWOULDBLOCK: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

std::string id_text(NodeId id) { return u128_to_string(id); }

// Text form of each payload, in position order.
struct MessageVisitor {
  std::string operator()(const err::NodeNotFound& e) const { return "Node not found: " + id_text(e.id); }
  std::string operator()(const err::DuplicateNode& e) const { return "Duplicate node ID: " + id_text(e.id); }
  std::string operator()(const err::DimensionMismatch& e) const {
    return fmt::format("Vector dimension mismatch: expected {}, got {}", e.expected, e.got);
  }
  std::string operator()(const err::WALVersionMismatch& e) const {
    return fmt::format("WAL version mismatch: expected {}, found {}. Hint: {}", e.expected, e.found, e.hint);
  }
  std::string operator()(const err::Serialization& e) const {
    // With a null inner error only the prefix remains.
    return "Serialization error: " + (e.inner ? e.inner->message() : std::string());
  }
  // A description made by from_errno already contains the context and the error number, so code
  // and kind are not added.
  std::string operator()(const err::Io& e) const { return "IO error: " + e.error.description; }
  std::string operator()(const err::IncompatibleFormat& e) const {
    return fmt::format(
        "Incompatible binary format: expected magic {}, version {}, found magic {}, version {}. Hint: {}",
        format_magic(e.expected_magic), e.expected_version, format_magic(e.found_magic), e.found_version,
        e.hint);
  }
  std::string operator()(const err::NotInitialized&) const { return "Engine not initialized"; }
  std::string operator()(const err::NodeIdCollision& e) const { return "Node ID collision: " + id_text(e.id); }
  std::string operator()(const err::CycleDetected&) const { return "Cycle detected in graph operation"; }
  std::string operator()(const err::IqlParse& e) const {
    return fmt::format("IQL parse error at line {}, col {}: {}", e.line, e.col, e.msg);
  }
  std::string operator()(const err::NotFound& e) const { return e.kind + " not found: " + e.id; }
  std::string operator()(const err::Validation& e) const {
    return fmt::format("Validation error on {}: {}", e.field, e.reason);
  }
  std::string operator()(const err::Timeout& e) const {
    return fmt::format("Operation {} timed out after {}ms", e.operation, e.duration_ms);
  }
  std::string operator()(const err::UnsupportedOperation& e) const {
    return fmt::format("Unsupported operation: {} \u2014 {}", e.operation, e.detail);
  }
  std::string operator()(const err::ExecutionConflict& e) const {
    return fmt::format("Execution conflict on {}: {}", e.resource, e.detail);
  }
  std::string operator()(const err::VectorLenOverflow& e) const {
    return fmt::format("node {} vector_len {} exceeds u32 limit of {}", id_text(e.id), e.len, e.limit);
  }
  std::string operator()(const err::EdgeCountOverflow& e) const {
    return fmt::format("node {} has {} edges, exceeding the DiskNodeHeader u16 edge_count limit of {}",
                       id_text(e.id), e.count, e.limit);
  }
  template <size_t Pos>
  std::string operator()(const err::Chained<Pos>& e) const {
    // Entry i belongs to position 18 + i: Search, at position 20, takes kPrefix[2], "Search error:
    // ". The WAL error stands apart at position 3 and has its own branch.
    static constexpr const char* kPrefix[] = {
        "IQL error: ", "CLI error: ", "Search error: ", "Runtime error: ", "Restore error: ",
        "Backup error: ", "Generic error: ", "Backend error: "};
    if constexpr (Pos == 3) {
      return "WAL error: " + e.error.msg;
    } else {
      // A Chained payload at another position stops the build here instead of indexing outside the
      // table.
      static_assert(Pos >= 18 && Pos <= 25);
      return kPrefix[Pos - 18] + e.error.msg;
    }
  }
  template <size_t Pos>
  std::string operator()(const err::Text<Pos>& e) const {
    // Each instantiation keeps just the return for its own position, so a new Text position needs
    // a line here too.
    if constexpr (Pos == 9) return "Resource limit exceeded: " + e.text;
    if constexpr (Pos == 26) return "Invalid input: " + e.text;
    if constexpr (Pos == 27) return "Schema error: " + e.text;
    if constexpr (Pos == 28) return "Database busy: " + e.text;
    if constexpr (Pos == 29) return "No vector stored for key: " + e.text;
  }
};

// Indexed by payload_.index(), so the names follow the order of the variant's alternatives. The
// array bound rejects a surplus name, but a missing one would leave a null pointer at the end; add
// each name together with its variant.
constexpr const char* kVariantNames[kErrorVariantCount] = {
    "NodeNotFound", "DuplicateNode", "DimensionMismatch", "Wal", "WALVersionMismatch",
    "Serialization", "Io", "IncompatibleFormat", "NotInitialized", "ResourceLimit",
    "NodeIdCollision", "CycleDetected", "IqlParse", "NotFound", "Validation", "Timeout",
    "UnsupportedOperation", "ExecutionConflict", "Iql", "Cli", "Search", "Runtime", "Restore",
    "Backup", "Generic", "Backend", "InvalidInput", "Schema", "DatabaseBusy", "NoVectorForKey",
    "VectorLenOverflow", "EdgeCountOverflow"};

// Structural form of each payload's fields (after the variant name).
struct DebugVisitor {
  // Each text with fields starts with "(" or with a space and a brace, because Error::debug joins
  // it directly to the name. Doubled braces in the format strings are fmt's escape for a single
  // one.
  std::string operator()(const err::NodeNotFound& e) const { return "(" + id_text(e.id) + ")"; }
  std::string operator()(const err::DuplicateNode& e) const { return "(" + id_text(e.id) + ")"; }
  std::string operator()(const err::NodeIdCollision& e) const { return "(" + id_text(e.id) + ")"; }
  std::string operator()(const err::DimensionMismatch& e) const {
    return fmt::format(" {{ expected: {}, got: {} }}", e.expected, e.got);
  }
  std::string operator()(const err::WALVersionMismatch& e) const {
    return fmt::format(" {{ expected: {}, found: {}, hint: {:?} }}", e.expected, e.found, e.hint);
  }
  std::string operator()(const err::Serialization& e) const {
    return "(" + (e.inner ? e.inner->debug() : std::string()) + ")";
  }
  std::string operator()(const err::Io& e) const { return "(" + e.error.debug() + ")"; }
  std::string operator()(const err::IncompatibleFormat& e) const {
    return fmt::format(
        " {{ expected_magic: {}, expected_version: {}, found_magic: {}, found_version: {}, hint: {:?} }}",
        format_magic(e.expected_magic), e.expected_version, format_magic(e.found_magic), e.found_version,
        e.hint);
  }
  // Without fields the name stands alone.
  std::string operator()(const err::NotInitialized&) const { return ""; }
  std::string operator()(const err::CycleDetected&) const { return ""; }
  std::string operator()(const err::IqlParse& e) const {
    return fmt::format(" {{ msg: {:?}, line: {}, col: {} }}", e.msg, e.line, e.col);
  }
  std::string operator()(const err::NotFound& e) const {
    return fmt::format(" {{ kind: {:?}, id: {:?} }}", e.kind, e.id);
  }
  std::string operator()(const err::Validation& e) const {
    return fmt::format(" {{ field: {:?}, reason: {:?} }}", e.field, e.reason);
  }
  std::string operator()(const err::Timeout& e) const {
    return fmt::format(" {{ operation: {:?}, duration_ms: {} }}", e.operation, e.duration_ms);
  }
  std::string operator()(const err::UnsupportedOperation& e) const {
    return fmt::format(" {{ operation: {:?}, detail: {:?} }}", e.operation, e.detail);
  }
  std::string operator()(const err::ExecutionConflict& e) const {
    return fmt::format(" {{ resource: {:?}, detail: {:?} }}", e.resource, e.detail);
  }
  std::string operator()(const err::VectorLenOverflow& e) const {
    return fmt::format(" {{ id: {}, len: {}, limit: {} }}", id_text(e.id), e.len, e.limit);
  }
  std::string operator()(const err::EdgeCountOverflow& e) const {
    return fmt::format(" {{ id: {}, count: {}, limit: {} }}", id_text(e.id), e.count, e.limit);
  }
  template <size_t Pos>
  std::string operator()(const err::Chained<Pos>& e) const { return "(" + e.error.debug() + ")"; }
  // {:?} adds quotes and escapes, so the text a"b at position 9 is shown as ResourceLimit("a\"b").
  template <size_t Pos>
  std::string operator()(const err::Text<Pos>& e) const { return fmt::format("({:?})", e.text); }
};

}  // namespace

// type_name appears only in the debug form; message() returns the message alone.
DynErrorPtr make_dyn_error(std::string type_name, std::string message, DynErrorPtr source) {
  return std::make_shared<PlainDynError>(std::move(type_name), std::move(message), std::move(source));
}

// Source and backtrace are printed even when absent, as None, so the list of fields is the same
// for every ChainedError.
std::string ChainedError::debug() const {
  std::string out = fmt::format("ChainedError {{ msg: {:?}, source: ", msg);
  out += source ? "Some(" + source->debug() + ")" : "None";
  // The None text is a plain literal and not a format string, hence its single closing brace.
  out += backtrace ? fmt::format(", backtrace: Some({:?}) }}", *backtrace) : ", backtrace: None }";
  return out;
}

// Takes the errno value as an argument, so the caller must save it before another call can change
// errno. On Linux, 2 with the context "open a" gives "open a: No such file or directory (os error
// 2)"; an empty context drops the prefix and its colon.
IoError IoError::from_errno(int err, std::string_view context) {
  std::string description = fmt::format("{} (os error {})", std::strerror(err), err);
  if (!context.empty()) description = fmt::format("{}: {}", context, description);
  return IoError{err, errno_kind(err), std::move(description)};
}

// Code 0 stands for an error that has no errno value.
IoError IoError::other(std::string description, std::string kind) {
  return IoError{0, std::move(kind), std::move(description)};
}

// The kind is printed bare, like an identifier, while the message is quoted and escaped.
std::string IoError::debug() const {
  return fmt::format("Os {{ code: {}, kind: {}, message: {:?} }}", code, kind, description);
}

std::string SchemaError::message() const {
  // std::visit needs an overload for every alternative, so a new kind of SchemaError does not
  // compile until this visitor and the one in debug() handle it.
  struct V {
    std::string operator()(const TooOld& e) const {
      return fmt::format("Storage schema version {} is too old. Minimum required: {}", e.version, e.minimum);
    }
    std::string operator()(const TooNew& e) const {
      return fmt::format("Storage schema version {} is too new. Maximum supported: {}", e.version, e.maximum);
    }
    std::string operator()(const InvalidHeader& e) const { return "Invalid storage header: " + e.text; }
  };
  return std::visit(V{}, v);
}

std::string SchemaError::debug() const {
  struct V {
    std::string operator()(const TooOld& e) const {
      return fmt::format("TooOld {{ version: {}, minimum: {} }}", e.version, e.minimum);
    }
    std::string operator()(const TooNew& e) const {
      return fmt::format("TooNew {{ version: {}, maximum: {} }}", e.version, e.maximum);
    }
    std::string operator()(const InvalidHeader& e) const { return fmt::format("InvalidHeader({:?})", e.text); }
  };
  return std::visit(V{}, v);
}

std::string Error::message() const { return std::visit(MessageVisitor{}, payload_); }

std::string Error::debug() const {
  // Name and fields come from the same variant, so they match as long as kVariantNames keeps its
  // order. A timeout reads: Timeout { operation: "scan", duration_ms: 50 }.
  return kVariantNames[payload_.index()] + std::visit(DebugVisitor{}, payload_);
}

// fmt prints uint8_t as a number, so the bytes 1, 2, 3, 4 give "[1, 2, 3, 4]" and not characters.
std::string format_magic(const std::array<uint8_t, 4>& magic) {
  return fmt::format("[{}, {}, {}, {}]", magic[0], magic[1], magic[2], magic[3]);
}

// The count also sizes kVariantNames, so the variant, the count and the names change together.
static_assert(std::variant_size_v<Error::Payload> == kErrorVariantCount);
// This and the next assertion pin the last position and one in the middle, so an alternative
// inserted before them is noticed. Other positions are not checked here; compare them with
// kVariantNames when the order changes.
static_assert(std::is_same_v<std::variant_alternative_t<31, Error::Payload>, err::EdgeCountOverflow>);
static_assert(std::is_same_v<std::variant_alternative_t<14, Error::Payload>, err::Validation>);

}  // namespace quelm

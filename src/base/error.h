// Error: the one failure type of the database core. Every fallible operation returns
// Result<T> (result.h), which holds either its value or an Error.
//
// The payload variant's index is the error's position (0..31). Positions are part of the
// interface (the Python layer picks the exception class, code, retry flag and hint by
// position), so variants are never reordered, inserted or removed.
//
// Error values own everything they refer to and may be moved and shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/id128.h"

namespace quelm {

// An owned, dynamically typed error: the cause of a ChainedError or the inner error of
// Serialization. Immutable once built, so it is shared freely between threads.
class DynError {
 public:
  virtual ~DynError() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const { return message(); }
  // The underlying cause, if any.
  virtual std::shared_ptr<const DynError> source() const { return nullptr; }
};
using DynErrorPtr = std::shared_ptr<const DynError>;

// A plain dynamically typed error with a type name for its debug form.
DynErrorPtr make_dyn_error(std::string type_name, std::string message, DynErrorPtr source = nullptr);

// The payload of the message-only variants: a message with an optional cause. The message
// alone is the text form; the cause and the stack trace are only reachable structurally.
struct ChainedError {
  std::string msg;
  DynErrorPtr source;
  std::optional<std::string> backtrace;  // never captured by this build

  static ChainedError from_message(std::string msg, DynErrorPtr source = nullptr) {
    return ChainedError{std::move(msg), std::move(source), std::nullopt};
  }
  std::string debug() const;
};

// An operating-system I/O error: its errno (0 when none), a short kind name and the
// human description used in messages.
struct IoError {
  int code = 0;
  std::string kind;
  std::string description;

  // From an errno value; context (for example a path) is put in front of the description.
  static IoError from_errno(int err, std::string_view context = {});
  // An I/O failure that has no errno (short read, unexpected end of file, ...).
  static IoError other(std::string description, std::string kind = "Other");
  std::string debug() const;
};

// A failed check of the schema file; converts into Error::Schema.
struct SchemaError {
  struct TooOld {
    uint32_t version;
    uint32_t minimum;
  };
  struct TooNew {
    uint32_t version;
    uint32_t maximum;
  };
  struct InvalidHeader {
    std::string text;
  };
  std::variant<TooOld, TooNew, InvalidHeader> v;

  std::string message() const;
  std::string debug() const;
};

namespace err {

template <size_t Pos>
struct Chained {
  ChainedError error;
};
template <size_t Pos>
struct Text {
  std::string text;
};

struct NodeNotFound { NodeId id; };                                    // 0
struct DuplicateNode { NodeId id; };                                   // 1
struct DimensionMismatch { size_t expected; size_t got; };             // 2
using Wal = Chained<3>;                                                // 3
struct WALVersionMismatch { uint32_t expected; uint32_t found; std::string hint; };  // 4
struct Serialization { DynErrorPtr inner; };                           // 5
struct Io { IoError error; };                                          // 6
struct IncompatibleFormat {                                            // 7
  std::array<uint8_t, 4> expected_magic;
  uint16_t expected_version;
  std::array<uint8_t, 4> found_magic;
  uint16_t found_version;
  std::string hint;
};
struct NotInitialized {};                                              // 8
using ResourceLimit = Text<9>;                                         // 9
struct NodeIdCollision { NodeId id; };                                 // 10
struct CycleDetected {};                                               // 11
struct IqlParse { std::string msg; size_t line; size_t col; };         // 12
struct NotFound { std::string kind; std::string id; };                 // 13
struct Validation { std::string field; std::string reason; };          // 14
struct Timeout { std::string operation; uint64_t duration_ms; };       // 15
struct UnsupportedOperation { std::string operation; std::string detail; };  // 16
struct ExecutionConflict { std::string resource; std::string detail; };      // 17
using Iql = Chained<18>;
using Cli = Chained<19>;
using Search = Chained<20>;
using Runtime = Chained<21>;
using Restore = Chained<22>;
using Backup = Chained<23>;
using Generic = Chained<24>;
using Backend = Chained<25>;
using InvalidInput = Text<26>;
using Schema = Text<27>;
using DatabaseBusy = Text<28>;
using NoVectorForKey = Text<29>;
struct VectorLenOverflow { NodeId id; uint64_t len; uint32_t limit; };       // 30
struct EdgeCountOverflow { NodeId id; uint64_t count; uint16_t limit; };     // 31

}  // namespace err

// Positions of the variants, for switch statements and the Python mapping.
enum class ErrorCode : uint8_t {
  NodeNotFound = 0, DuplicateNode, DimensionMismatch, Wal, WALVersionMismatch, Serialization,
  Io, IncompatibleFormat, NotInitialized, ResourceLimit, NodeIdCollision, CycleDetected,
  IqlParse, NotFound, Validation, Timeout, UnsupportedOperation, ExecutionConflict, Iql, Cli,
  Search, Runtime, Restore, Backup, Generic, Backend, InvalidInput, Schema, DatabaseBusy,
  NoVectorForKey, VectorLenOverflow, EdgeCountOverflow,
};
inline constexpr size_t kErrorVariantCount = 32;

class Error {
 public:
  using Payload = std::variant<
      err::NodeNotFound, err::DuplicateNode, err::DimensionMismatch, err::Wal,
      err::WALVersionMismatch, err::Serialization, err::Io, err::IncompatibleFormat,
      err::NotInitialized, err::ResourceLimit, err::NodeIdCollision, err::CycleDetected,
      err::IqlParse, err::NotFound, err::Validation, err::Timeout, err::UnsupportedOperation,
      err::ExecutionConflict, err::Iql, err::Cli, err::Search, err::Runtime, err::Restore,
      err::Backup, err::Generic, err::Backend, err::InvalidInput, err::Schema,
      err::DatabaseBusy, err::NoVectorForKey, err::VectorLenOverflow, err::EdgeCountOverflow>;

  template <class P, class = std::enable_if_t<std::is_constructible_v<Payload, P&&>>>
  Error(P&& payload) : payload_(std::forward<P>(payload)) {}  // NOLINT: implicit by design
  Error(SchemaError e) : payload_(err::Schema{e.message()}) {}  // NOLINT
  Error(IoError e) : payload_(err::Io{std::move(e)}) {}         // NOLINT

  ErrorCode code() const { return static_cast<ErrorCode>(payload_.index()); }
  size_t position() const { return payload_.index(); }
  const Payload& payload() const { return payload_; }

  template <class P>
  bool is() const { return std::holds_alternative<P>(payload_); }
  template <class P>
  const P* get_if() const { return std::get_if<P>(&payload_); }

  // The user-facing text form; Python exceptions carry exactly this text.
  std::string message() const;
  // The structural form, for diagnostics only.
  std::string debug() const;

  static Error wal_error(std::string message) {
    return err::Wal{ChainedError::from_message(std::move(message))};
  }
  static Error serialization(DynErrorPtr inner) { return err::Serialization{std::move(inner)}; }
  static Error io_errno(int errnum, std::string_view context = {}) {
    return err::Io{IoError::from_errno(errnum, context)};
  }
  static Error io_other(std::string description) { return err::Io{IoError::other(std::move(description))}; }
  static Error validation(std::string field, std::string reason) {
    return err::Validation{std::move(field), std::move(reason)};
  }
  static Error invalid_input(std::string text) { return err::InvalidInput{std::move(text)}; }
  static Error resource_limit(std::string text) { return err::ResourceLimit{std::move(text)}; }
  static Error not_found(std::string kind, std::string id) {
    return err::NotFound{std::move(kind), std::move(id)};
  }
  static Error timeout(std::string operation, uint64_t duration_ms) {
    return err::Timeout{std::move(operation), duration_ms};
  }
  static Error unsupported(std::string operation, std::string detail) {
    return err::UnsupportedOperation{std::move(operation), std::move(detail)};
  }
  static Error backend(std::string msg, DynErrorPtr source = nullptr) {
    return err::Backend{ChainedError::from_message(std::move(msg), std::move(source))};
  }
  static Error generic(std::string msg) { return err::Generic{ChainedError::from_message(std::move(msg))}; }
  static Error runtime(std::string msg) { return err::Runtime{ChainedError::from_message(std::move(msg))}; }
  static Error search(std::string msg) { return err::Search{ChainedError::from_message(std::move(msg))}; }

 private:
  Payload payload_;
};

// Formats a 4-byte magic as "[81, 87, 65, 76]".
std::string format_magic(const std::array<uint8_t, 4>& magic);

}  // namespace quelm

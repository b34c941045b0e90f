// The integer expressions of IAR ICF files: "0x2000'0000", "RAM_START + 0x100",
// "(__size__ - 4) / 2". The host's expression parser reads an expression once;
// its tree is turned into a small postfix program that is evaluated natively,
// with checked 128-bit integers, as often as symbol resolution needs.
//
// Subset: integer literals, names, parentheses, the signs + and -, and the
// operators + - * / //, where / and // both divide rounding toward negative
// infinity. Everything else the parser accepts is rejected when the walk
// reaches it. A value beyond 128 signed bits ends the evaluation as an invalid
// expression, so a chain of squaring definitions stays small.
// Invariant: the program fails where the recursive walk (left operand first, a
// node's own kind and operator before its operands) would fail first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace quelmark::icf {

namespace nb = nanobind;
using ints::i128;

namespace message {
constexpr const char* boolean = "Boolean values are not allowed.";
constexpr const char* non_integer = "Only integer constants are supported.";
constexpr const char* division_by_zero = "Division by zero in expression.";
constexpr const char* unsupported = "Unsupported expression syntax.";
constexpr const char* out_of_range = "Integer value out of range (beyond 128 signed bits).";
constexpr const char* too_complex = "Expression is too complex to parse.";
}  // namespace message

/// What one evaluation gave: a value, an unresolved name or an invalid expression.
struct Outcome {
  enum class Kind : uint8_t { value, unresolved, invalid };
  Kind kind = Kind::value;
  i128 value = 0;
  std::string text;  // the unresolved name, or the invalid expression's message

  static Outcome invalid(std::string msg) { return {Kind::invalid, 0, std::move(msg)}; }
};

enum class Op : uint8_t { push, load, neg, add, sub, mul, div, fail };

struct Instr {
  Op op;
  uint32_t arg = 0;  // load: index into Program::names
  i128 value = 0;    // push: the literal
};

/// One parsed expression in evaluation order. Code after a `fail` can never
/// run, so compilation stops at the first one.
struct Program {
  std::vector<Instr> code;
  std::vector<std::string> names;  // distinct names, in the order first loaded
  std::string failure;             // message of the `fail` instruction, if any
};

/// What a name looks up to.
struct Lookup {
  enum class Kind : uint8_t { found, missing, out_of_range };
  Kind kind;
  i128 value = 0;
};

/// The host's parser and the node kinds the walk accepts, looked up at load.
struct AstHandles {
  nb::handle parse;
  nb::handle expression_node, constant, name, unary_op, bin_op;
  nb::handle uadd, usub, add, sub, mult, div, floor_div;
};

inline AstHandles& ast_handles() {
  static AstHandles h;
  return h;
}

inline void load_ast_handles() {
  AstHandles& h = ast_handles();
  const auto get = [](const char* name) { return host::import_attr("ast", name); };
  h.parse = get("parse");
  h.expression_node = get("Expression");
  h.constant = get("Constant");
  h.name = get("Name");
  h.unary_op = get("UnaryOp");
  h.bin_op = get("BinOp");
  h.uadd = get("UAdd");
  h.usub = get("USub");
  h.add = get("Add");
  h.sub = get("Sub");
  h.mult = get("Mult");
  h.div = get("Div");
  h.floor_div = get("FloorDiv");
}

/// A new host str from UTF-8 that may hold encoded lone surrogates (text that
/// came from a host str), keeping them as they were.
inline nb::str str_from_utf8(std::string_view utf8) {
  return nb::borrow<nb::str>(host::steal_checked(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")));
}

/// The UTF-8 bytes of a host str, lone surrogates encoded as they stand.
inline std::string utf8_of(nb::handle str) {
  nb::object bytes =
      host::steal_checked(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
  return std::string(text::bytes_view(nb::borrow<nb::bytes>(bytes)));
}

/// Runs a program, asking `lookup(name)` (a Lookup) for each name it reaches.
template <class LookupFn>
Outcome evaluate(const Program& program, LookupFn&& lookup);

// ---- evaluation ----

namespace detail {

constexpr i128 i128_min = static_cast<i128>(static_cast<ints::u128>(1) << 127);

/// a // b, rounding toward negative infinity. Requires: b != 0, not (min // -1).
inline i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

/// The binary operators on a and b; false when the result does not fit.
inline bool apply(Op op, i128 a, i128 b, i128& out, const char*& failure) {
  failure = message::out_of_range;
  switch (op) {
    case Op::add:
      return !__builtin_add_overflow(a, b, &out);
    case Op::sub:
      return !__builtin_sub_overflow(a, b, &out);
    case Op::mul:
      return !__builtin_mul_overflow(a, b, &out);
    default:
      if (b == 0) {
        failure = message::division_by_zero;
        return false;
      }
      if (a == i128_min && b == -1) return false;
      out = floor_div(a, b);
      return true;
  }
}

}  // namespace detail

template <class LookupFn>
Outcome evaluate(const Program& program, LookupFn&& lookup) {
  std::vector<i128> stack;
  for (const Instr& in : program.code) {
    switch (in.op) {
      case Op::push:
        stack.push_back(in.value);
        break;
      case Op::load: {
        const std::string& name = program.names[in.arg];
        const Lookup found = lookup(name);
        if (found.kind == Lookup::Kind::missing) return {Outcome::Kind::unresolved, 0, name};
        if (found.kind == Lookup::Kind::out_of_range)
          return Outcome::invalid(message::out_of_range);
        stack.push_back(found.value);
        break;
      }
      case Op::neg:
        if (stack.back() == detail::i128_min) return Outcome::invalid(message::out_of_range);
        stack.back() = -stack.back();
        break;
      case Op::fail:
        return Outcome::invalid(program.failure);
      default: {
        const i128 b = stack.back();
        stack.pop_back();
        const char* failure = nullptr;
        if (!detail::apply(in.op, stack.back(), b, stack.back(), failure)) {
          return Outcome::invalid(failure);
        }
      }
    }
  }
  return {Outcome::Kind::value, stack.back(), {}};
}

// ---- compilation: the host's syntax tree to a program ----

namespace detail {

inline bool is_a(nb::handle obj, nb::handle type) {
  const int result = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

/// The operator of a supported two-operand node, or `fail` for any other.
inline Op binary_op(nb::handle op) {
  const AstHandles& h = ast_handles();
  if (is_a(op, h.add)) return Op::add;
  if (is_a(op, h.sub)) return Op::sub;
  if (is_a(op, h.mult)) return Op::mul;
  if (is_a(op, h.div) || is_a(op, h.floor_div)) return Op::div;
  return Op::fail;
}

/// The parser's refusal as a failing program, or the host error rethrown.
inline Program refused(nb::python_error& error) {
  Program program;
  if (error.matches(PyExc_SyntaxError)) {
    nb::object msg = error.value().attr("msg");
    program.failure = nb::cast<std::string>(nb::str(msg.is_none() ? error.value() : msg));
  } else if (error.matches(PyExc_RecursionError) || error.matches(PyExc_MemoryError)) {
    // The parser's own nesting limits: text past them counts as a syntax error.
    program.failure = message::too_complex;
  } else if (error.matches(PyExc_ValueError)) {
    program.failure = nb::cast<std::string>(nb::str(error.value()));
  } else {
    throw std::move(error);
  }
  program.code.push_back({Op::fail});
  return program;
}

/// Appends the code of one node, or its `fail`; false once a `fail` is emitted.
/// `pending` holds the nodes still to visit and, as null nodes, the operators
/// still to emit after their operands.
inline bool compile_node(nb::handle node, Program& program,
                         std::vector<std::pair<nb::object, Op>>& pending) {
  const AstHandles& h = ast_handles();
  auto fail = [&](std::string msg) {
    program.failure = std::move(msg);
    program.code.push_back({Op::fail});
    return false;
  };
  if (is_a(node, h.constant)) {
    nb::object value = node.attr("value");
    if (PyBool_Check(value.ptr())) return fail(message::boolean);
    if (!PyLong_Check(value.ptr())) return fail(message::non_integer);
    i128 literal = 0;
    if (!ints::as_i128(value, literal)) return fail(message::out_of_range);
    program.code.push_back({Op::push, 0, literal});
  } else if (is_a(node, h.name)) {
    const std::string id = utf8_of(node.attr("id"));
    size_t idx = 0;
    while (idx < program.names.size() && program.names[idx] != id) ++idx;
    if (idx == program.names.size()) program.names.push_back(id);
    program.code.push_back({Op::load, static_cast<uint32_t>(idx)});
  } else if (is_a(node, h.unary_op)) {
    nb::object op = node.attr("op");
    const bool minus = is_a(op, h.usub);
    if (!minus && !is_a(op, h.uadd)) return fail(message::unsupported);
    if (minus) pending.emplace_back(nb::object(), Op::neg);
    pending.emplace_back(node.attr("operand"), Op::fail);
  } else if (is_a(node, h.bin_op)) {
    const Op op = binary_op(node.attr("op"));
    if (op == Op::fail) return fail(message::unsupported);
    pending.emplace_back(nb::object(), op);
    pending.emplace_back(node.attr("right"), Op::fail);
    pending.emplace_back(node.attr("left"), Op::fail);
  } else {
    return fail(message::unsupported);
  }
  return true;
}

/// Apostrophes removed (digit groups such as 0x2000'0000), then white space
/// at both ends.
inline std::string normalized(std::string_view expression) {
  std::string out;
  for (char c : expression) {
    if (c != '\'') out.push_back(c);
  }
  return std::string(text::strip_view(out));
}

}  // namespace detail

/// Parses one expression and turns it into a program. `exact` keeps lone
/// surrogates (text from a host str); otherwise the bytes are file text,
/// decoded with replacement as the file was.
inline Program compile_expression(std::string_view expression, bool exact) {
  const std::string source = detail::normalized(expression);
  nb::str source_obj = exact ? str_from_utf8(source) : text::make_str(std::string_view(source));
  nb::object tree;
  try {
    tree = ast_handles().parse(source_obj, nb::arg("mode") = "eval");
  } catch (nb::python_error& error) {
    return detail::refused(error);
  }
  Program program;
  // Walked with a work list, not recursion: trees can be thousands of levels deep.
  std::vector<std::pair<nb::object, Op>> pending;
  pending.emplace_back(tree.attr("body"), Op::fail);
  while (!pending.empty()) {
    auto [node, op] = std::move(pending.back());
    pending.pop_back();
    if (!node.is_valid()) {
      program.code.push_back({op});
    } else if (!detail::compile_node(node, program, pending)) {
      break;
    }
  }
  return program;
}

}  // namespace quelmark::icf

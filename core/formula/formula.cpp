/*
 * Parses small spreadsheet-like formulas and evaluates them with JavaScript's conversion rules.
 * The constructor splits the text into tokens, and a recursive-descent parser turns these into a
 * tree that evaluation walks without changing it, so one parsed formula can serve many rows.
 * Syntax errors are kept in the formula rather than thrown from the constructor; evaluating then
 * throws them, while displaying shows a marker. Values are told apart by their variant index
 * throughout: 0 null, 1 number, 2 text, 3 true or false. Separate helpers turn stored rows into
 * such values, and relation lists into roll-up text.
 */
#include "core/formula/formula.hpp"

#include "core/base/js_json.hpp"
#include "core/base/json.hpp"

#include <nlohmann/json.hpp>
#include "core/base/utf16.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

namespace quorel::formula {
namespace {

enum class TokenKind { Number, String, Identifier, Operator, LParen, RParen, Comma, Eof };

// These words appear in the parser's error messages, so changing one changes what callers see.
const char* kindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::Number: return "number";
    case TokenKind::String: return "string";
    case TokenKind::Identifier: return "identifier";
    case TokenKind::Operator: return "operator";
    case TokenKind::LParen: return "lparen";
    case TokenKind::RParen: return "rparen";
    case TokenKind::Comma: return "comma";
    case TokenKind::Eof: return "eof";
  }
  return "eof";
}

// The number is set for Number tokens alone, whose text keeps the literal as written. For strings
// the text is the content with quotes removed and escapes resolved.
struct Token {
  TokenKind kind;
  std::string text;  // operator, identifier or string value
  double number = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only, so an accented letter outside quotes ends in the unsupported token error.
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentPart(char c) { return isIdentStart(c) || isDigit(c); }

// strtod in the C locale: the process may run under a locale whose decimal mark is ",".
double parseDecimal(const std::string& text) {
  // Made once on first use and kept for the life of the process, since creating a locale for each
  // number would be costly.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, cLocale);
  // A text read only in part gives NaN rather than the value of its beginning.
  return end == text.c_str() + text.size() ? value : std::nan("");
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    // Longer operators are tried first; otherwise "===" would be split into "==" and a stray "=".
    // Near the end of the text compare sees fewer characters and simply does not match.
    if (s.compare(i, 3, "===") == 0 || s.compare(i, 3, "!==") == 0) {
      out.push_back({TokenKind::Operator, std::string(s.substr(i, 3))});
      i += 3;
      continue;
    }
    static constexpr const char* kTwo[] = {"<=", ">=", "==", "!=", "&&", "||"};
    bool two = false;
    for (const char* op : kTwo) {
      if (s.compare(i, 2, op) == 0) {
        out.push_back({TokenKind::Operator, op});
        i += 2;
        two = true;
        break;
      }
    }
    if (two) continue;
    if (std::strchr("+-*/%<>!", c) != nullptr) {
      out.push_back({TokenKind::Operator, std::string(1, c)});
      ++i;
      continue;
    }
    if (c == '(') { out.push_back({TokenKind::LParen, "("}); ++i; continue; }
    if (c == ')') { out.push_back({TokenKind::RParen, ")"}); ++i; continue; }
    if (c == ',') { out.push_back({TokenKind::Comma, ","}); ++i; continue; }
    if (c == '"' || c == '\'') {
      const char quote = c;
      std::string value;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        // The backslash is handled before the quote test, so an escaped quote does not close the
        // string. Apart from n, r and t, the escaped character stands for itself.
        if (d == '\\') {
          if (i + 1 >= s.size()) throw FormulaError("Unterminated escape sequence");
          char e = s[i + 1];
          value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          i += 2;
          continue;
        }
        if (d == quote) {
          closed = true;
          ++i;
          break;
        }
        value += d;
        ++i;
      }
      if (!closed) throw FormulaError("Unterminated string literal");
      out.push_back({TokenKind::String, std::move(value)});
      continue;
    }
    // A leading dot starts a number when a digit follows, so ".5" is accepted and a lone "." is
    // not.
    if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      std::size_t start = i;
      bool point = false;
      // A second dot ends the literal: "1.2.3" becomes 1.2 and .3, two numbers in a row, which the
      // parser refuses.
      while (i < s.size() && (isDigit(s[i]) || (s[i] == '.' && !point))) {
        if (s[i] == '.') point = true;
        ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An "e" directly after a number commits to an exponent, so "2e" is an error and not the
        // number 2 followed by a name.
        if (i >= s.size() || !isDigit(s[i])) throw FormulaError("Invalid number literal");
        while (i < s.size() && isDigit(s[i])) ++i;
      }
      std::string text(s.substr(start, i - start));
      Token t{TokenKind::Number, text};
      // The literal never has a sign; a minus is its own token and becomes a negation or
      // subtraction in the parser.
      t.number = parseDecimal(text);
      out.push_back(std::move(t));
      continue;
    }
    if (isIdentStart(c)) {
      std::size_t start = i;
      while (i < s.size() && isIdentPart(s[i])) ++i;
      out.push_back({TokenKind::Identifier, std::string(s.substr(start, i - start))});
      continue;
    }
    // Report the whole character, not one byte of it.
    std::size_t len = 1;
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0xF0) len = 4;
    else if (u >= 0xE0) len = 3;
    else if (u >= 0xC0) len = 2;
    // A single "=", "&" or "|" also ends here. substr stops at the end of the text, so a character
    // cut short there is still reported.
    throw FormulaError("Unsupported token \"" + std::string(s.substr(i, len)) + "\"");
  }
  // The parser reads the current token without a bounds check and relies on this last one, which
  // it never steps past.
  out.push_back({TokenKind::Eof, ""});
  return out;
}

}  // namespace

// The number of kids follows from kind and evaluation indexes them unchecked: one for Unary, two
// for Binary, three for If (condition, then, else), none for the others.
struct Node {
  enum Kind { Literal, Prop, Now, If, Unary, Binary } kind;
  // Operators, told apart once when parsed rather than by their text at every evaluation.
  enum Op { None, Not, Neg, And, Or, Add, Sub, Mul, Div, Mod, Eq, Ne, StrictEq, StrictNe, Lt, Le, Gt, Ge } code = None;
  // Starts as null, which is why the parser can use a fresh Literal node for the word null.
  Value literal;
  std::string op;  // operator, or the property key of Prop
  std::vector<std::unique_ptr<Node>> kids;
};

namespace {

using NodePtr = std::unique_ptr<Node>;

NodePtr makeNode(Node::Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

Node::Op opCode(Node::Kind kind, const std::string& op) {
  // The kind is needed because "-" is negation with one operand and subtraction with two. The
  // parser passes just "!" and "-" as unary operators.
  if (kind == Node::Unary) return op == "!" ? Node::Not : Node::Neg;
  static const std::pair<const char*, Node::Op> kOps[] = {
      {"&&", Node::And}, {"||", Node::Or},  {"+", Node::Add},        {"-", Node::Sub},         {"*", Node::Mul}, {"/", Node::Div},
      {"%", Node::Mod},  {"==", Node::Eq},  {"!=", Node::Ne},        {"===", Node::StrictEq}, {"!==", Node::StrictNe},
      {"<", Node::Lt},   {"<=", Node::Le},  {">", Node::Gt},         {">=", Node::Ge}};
  for (const auto& [text, code] : kOps)
    if (op == text) return code;
  return Node::None;
}

// One method per precedence level, from "||" as the loosest to the unary operators as the
// tightest. Each level asks the next tighter one for its operands, so "1 + 2 * 3" groups the
// product first. A parser is used for one formula, because its position is not reset.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  NodePtr parseAll() {
    NodePtr root = parseOr();
    if (peek().kind != TokenKind::Eof)
      throw FormulaError(std::string("Expected eof but found ") + kindName(peek().kind));
    return root;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  bool atOperator(std::initializer_list<const char*> ops) const {
    if (peek().kind != TokenKind::Operator) return false;
    for (const char* op : ops)
      if (peek().text == op) return true;
    return false;
  }

  // Counts open recursion levels for as long as the object lives, so it comes down again on every
  // return. Nested brackets, function arguments and runs of unary operators all pass through a
  // method that holds one.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxNestingDepth) throw FormulaError("Formula is nested too deeply");
    }
    ~Depth() { --d_; }
    int& d_;
  };

  // Parses one level of left-associative operators. Each round wraps the tree so far as the left
  // operand: "8 - 3 - 2" becomes (8 - 3) - 2 = 3, where recursing on the right would give 7.
  template <typename Next>
  NodePtr binary(std::initializer_list<const char*> ops, Next next) {
    NodePtr left = (this->*next)();
    while (atOperator(ops)) {
      auto n = makeNode(Node::Binary);
      n->op = tokens_[pos_++].text;
      n->code = opCode(Node::Binary, n->op);
      n->kids.push_back(std::move(left));
      n->kids.push_back((this->*next)());
      left = std::move(n);
    }
    return left;
  }

  // Brackets and function arguments come back to this loosest level, so this is where their
  // nesting is counted.
  NodePtr parseOr() {
    Depth guard(depth_);
    return binary({"||"}, &Parser::parseAnd);
  }
  NodePtr parseAnd() { return binary({"&&"}, &Parser::parseEquality); }
  NodePtr parseEquality() { return binary({"==", "!=", "===", "!=="}, &Parser::parseComparison); }
  NodePtr parseComparison() { return binary({"<", "<=", ">", ">="}, &Parser::parseAdditive); }
  NodePtr parseAdditive() { return binary({"+", "-"}, &Parser::parseMultiplicative); }
  NodePtr parseMultiplicative() { return binary({"*", "/", "%"}, &Parser::parseUnary); }

  NodePtr parseUnary() {
    // Recursing into itself allows "!!a" and "- -a". There is no unary plus, so "+5" fails with
    // "Expected expression".
    if (atOperator({"!", "-"})) {
      Depth guard(depth_);
      auto n = makeNode(Node::Unary);
      n->op = tokens_[pos_++].text;
      n->code = opCode(Node::Unary, n->op);
      n->kids.push_back(parseUnary());
      return n;
    }
    return parsePrimary();
  }

  void expect(TokenKind kind) {
    if (peek().kind != kind)
      throw FormulaError(std::string("Expected ") + kindName(kind) + " but found " + kindName(peek().kind));
    ++pos_;
  }

  NodePtr parsePrimary() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number: {
        auto n = makeNode(Node::Literal);
        n->literal = t.number;
        ++pos_;
        return n;
      }
      case TokenKind::String: {
        auto n = makeNode(Node::Literal);
        n->literal = t.text;
        ++pos_;
        return n;
      }
      // Brackets leave no node of their own; the shape of the tree carries the grouping.
      case TokenKind::LParen: {
        ++pos_;
        NodePtr inner = parseOr();
        expect(TokenKind::RParen);
        return inner;
      }
      case TokenKind::Identifier: return parseIdentifier();
      default: throw FormulaError("Expected expression");
    }
  }

  NodePtr parseIdentifier() {
    const std::string name = tokens_[pos_++].text;
    if (name == "true" || name == "false") {
      auto n = makeNode(Node::Literal);
      n->literal = name == "true";
      return n;
    }
    if (name == "null") return makeNode(Node::Literal);
    // Names are case-sensitive, so "IF" is refused. The check comes before the bracket is
    // expected, so an unknown name is reported as such.
    if (name != "if" && name != "now" && name != "prop")
      throw FormulaError("Unknown identifier \"" + name + "\"");
    expect(TokenKind::LParen);
    std::vector<NodePtr> args;
    // Empty brackets give no arguments. After a comma another expression must follow, so "if(1, 2,
    // )" fails while parsing it.
    if (peek().kind != TokenKind::RParen) {
      for (;;) {
        args.push_back(parseOr());
        if (peek().kind != TokenKind::Comma) break;
        ++pos_;
      }
    }
    expect(TokenKind::RParen);
    if (name == "now") {
      if (!args.empty()) throw FormulaError("now() does not accept arguments");
      return makeNode(Node::Now);
    }
    if (name == "if") {
      if (args.size() != 3) throw FormulaError("if() requires exactly three arguments");
      auto n = makeNode(Node::If);
      n->kids = std::move(args);
      return n;
    }
    // Index 2 is text. Requiring a literal fixes the property key when parsing: prop("a" + "b") is
    // refused because its argument is a Binary node.
    if (args.size() != 1 || args[0]->kind != Node::Literal || args[0]->literal.index() != 2)
      throw FormulaError("prop() requires a single string literal argument");
    auto n = makeNode(Node::Prop);
    n->op = std::get<std::string>(args[0]->literal);
    return n;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

bool isJsWhitespace(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Number(text) as JavaScript converts a string.
double textToNumber(const std::string& text) {
  // UTF-16 lets white space be tested one unit at a time, as all of JavaScript's white space lies
  // below U+10000.
  std::u16string u = toUtf16(text);
  std::size_t b = 0, e = u.size();
  while (b < e && isJsWhitespace(u[b])) ++b;
  while (e > b && isJsWhitespace(u[e - 1])) --e;
  // Empty text and text of white space count as 0, not NaN.
  if (b == e) return 0;
  std::string s;
  for (std::size_t i = b; i < e; ++i) {
    // Once trimmed, a valid number is pure ASCII, so any other character settles the result and
    // the cast below loses nothing.
    if (u[i] > 0x7F) return std::nan("");
    s += static_cast<char>(u[i]);
  }
  // Prefixed numbers take no sign: "-0x10" skips this branch and ends as NaN at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B')) {
    const int base = (s[1] == 'x' || s[1] == 'X') ? 16 : (s[1] == 'o' || s[1] == 'O') ? 8 : 2;
    double value = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      int digit;
      char c = s[i];
      if (isDigit(c)) digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return std::nan("");
      if (digit >= base) return std::nan("");
      // "0b101" goes 1, 2, 5.
      value = value * base + digit;
    }
    return value;
  }
  double sign = 1;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
  }
  if (body == "Infinity") return sign * HUGE_VAL;
  // StrUnsignedDecimalLiteral: digits [. digits] [exponent], or . digits [exponent].
  std::size_t i = 0;
  // The grammar is checked by hand before strtod sees the text, because strtod also accepts forms
  // such as "inf", "nan" and signed hexadecimal that JavaScript does not.
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return std::nan("");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nan("");
  }
  if (i != body.size()) return std::nan("");
  return sign * parseDecimal(std::string(body));
}

// Null counts as 0 and true as 1; text that is no number gives NaN, which then carries through the
// arithmetic.
double toNumber(const Value& v) {
  switch (v.index()) {
    case 0: return 0;
    case 1: return std::get<double>(v);
    case 2: return textToNumber(std::get<std::string>(v));
    default: return std::get<bool>(v) ? 1 : 0;
  }
}

std::string toText(const Value& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return jsNumberToString(std::get<double>(v));
    case 2: return std::get<std::string>(v);
    default: return std::get<bool>(v) ? "true" : "false";
  }
}

// Any text with characters in it is true, even "0" and "false"; null, 0, NaN and empty text are
// false.
bool truthy(const Value& v) {
  switch (v.index()) {
    case 0: return false;
    case 1: {
      double d = std::get<double>(v);
      return d != 0 && !std::isnan(d);
    }
    case 2: return !std::get<std::string>(v).empty();
    default: return std::get<bool>(v);
  }
}

// Different kinds are never equal, so 1 === "1" is false, and NaN does not equal itself.
bool strictEqual(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 1) return std::get<double>(a) == std::get<double>(b);
  return a == b;
}

// Null equals nothing but null, so null == 0 is false even though null converts to 0 in
// arithmetic. A truth value is turned into a number and compared again: true == "1" becomes 1 ==
// "1" and then 1 == 1. The recursion ends because no truth value is left after that.
bool looseEqual(const Value& a, const Value& b) {
  if (a.index() == b.index()) return strictEqual(a, b);
  if (a.index() == 0 || b.index() == 0) return false;
  if (a.index() == 3) return looseEqual(Value(toNumber(a)), b);
  if (b.index() == 3) return looseEqual(a, Value(toNumber(b)));
  // One number, one text.
  return toNumber(a) == toNumber(b);
}

Value eval(const Node& n, const Context& ctx) {
  switch (n.kind) {
    case Node::Literal: return n.literal;
    case Node::Now: return ctx.nowMs;
    case Node::Prop: {
      // When a lookup function is set it alone answers and props is not consulted. A null pointer
      // from it, like a key missing from props, reads as the null value.
      if (ctx.lookup) {
        const Value* v = ctx.lookup(n.op);
        return v ? *v : Value();
      }
      auto it = ctx.props.find(n.op);
      return it == ctx.props.end() ? Value() : it->second;
    }
    case Node::If:
      // Just the chosen branch is evaluated.
      return truthy(eval(*n.kids[0], ctx)) ? eval(*n.kids[1], ctx) : eval(*n.kids[2], ctx);
    case Node::Unary: {
      Value v = eval(*n.kids[0], ctx);
      if (n.code == Node::Not) return !truthy(v);
      return -toNumber(v);
    }
    case Node::Binary: break;
  }
  if (n.code == Node::And || n.code == Node::Or) {
    Value left = eval(*n.kids[0], ctx);
    // The result is an operand, not a truth value. "&&" gives back a false left side and "||" a
    // true one, without evaluating the right: 0 || 5 is 5, and 0 && 5 is 0.
    if ((n.code == Node::And) != truthy(left)) return left;
    return eval(*n.kids[1], ctx);
  }
  Value a = eval(*n.kids[0], ctx);
  Value b = eval(*n.kids[1], ctx);
  switch (n.code) {
    case Node::Add:
      // Text on either side makes this a concatenation, so "a" + null is "anull", while true +
      // null adds up to 1.
      if (a.index() == 2 || b.index() == 2) return toText(a) + toText(b);
      return toNumber(a) + toNumber(b);
    case Node::Sub: return toNumber(a) - toNumber(b);
    case Node::Mul: return toNumber(a) * toNumber(b);
    // Dividing by zero is no error: it gives an infinity or NaN, which formatValue shows as blank.
    case Node::Div: return toNumber(a) / toNumber(b);
    // fmod takes the sign of the left side, as JavaScript's % does: -7 % 3 is -1.
    case Node::Mod: return std::fmod(toNumber(a), toNumber(b));
    case Node::Eq: return looseEqual(a, b);
    case Node::Ne: return !looseEqual(a, b);
    case Node::StrictEq: return strictEqual(a, b);
    case Node::StrictNe: return !strictEqual(a, b);
    default: break;
  }
  // The four ordering operators are left. Two texts compare as texts, so "10" < "9" is true; any
  // other pair compares as numbers, so "10" < 9 is false.
  int order;
  if (a.index() == 2 && b.index() == 2) {
    order = utf16Compare(std::get<std::string>(a), std::get<std::string>(b));
  } else {
    double x = toNumber(a), y = toNumber(b);
    // NaN makes all four false, so a >= b cannot be replaced by !(a < b).
    if (std::isnan(x) || std::isnan(y)) return false;
    order = x < y ? -1 : x > y ? 1 : 0;
  }
  switch (n.code) {
    case Node::Lt: return order < 0;
    case Node::Le: return order <= 0;
    case Node::Gt: return order > 0;
    default: return order >= 0;  // Ge
  }
}

// x.toFixed(4) for |x| < 1e21: the decimal nearest the exact binary value, ties away
// from zero.
std::string toFixed4(double x) {
  // Below 1e21 the text needs at most 21 integer digits, a dot and 60 decimals, well within the
  // buffer.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.60f", std::fabs(x));
  std::string s(buf);
  auto dot = s.find('.');
  std::string head = s.substr(0, dot + 5);  // four decimals kept
  std::string rest = s.substr(dot + 5);
  if (rest[0] >= '5') {
    int i = static_cast<int>(head.size()) - 1;
    // The carry passes over the dot: 9.99996 keeps "9.9999", which turns to "0.0000" and gains a
    // leading 1 to give "10.0000".
    for (; i >= 0; --i) {
      if (head[i] == '.') continue;
      if (head[i] == '9') {
        head[i] = '0';
      } else {
        ++head[i];
        break;
      }
    }
    if (i < 0) head.insert(head.begin(), '1');
  }
  return (x < 0 ? "-" : "") + head;
}

}  // namespace

Formula::Formula(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\n' || text[b] == '\r')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\n' || text[e - 1] == '\r')) --e;
  if (b == e) {
    empty_ = true;
    return;
  }
  try {
    // The length is that of the whole text, with the white space around it. Testing it before
    // tokenizing also bounds the number of tokens and nodes.
    if (text.size() > kMaxFormulaLength) throw FormulaError("Formula is too long");
    root_ = Parser(tokenize(text)).parseAll();
  } catch (const FormulaError& err) {
    // The error is stored and root_ stays null, which is how the methods below recognise a formula
    // that did not parse.
    error_ = err.what();
  }
}

// Defaulted here, after Node is defined, because destroying the tree needs the complete type.
Formula::~Formula() = default;
Formula::Formula(Formula&&) noexcept = default;
Formula& Formula::operator=(Formula&&) noexcept = default;

Value Formula::evaluate(const Context& context) const {
  // The empty test must come first: an empty formula has no tree either, but it evaluates to null
  // instead of throwing.
  if (empty_) return Value();
  if (!root_) throw FormulaError(error_);
  return eval(*root_, context);
}

std::string Formula::display(const Context& context) const {
  std::string out;
  display(context, out);
  return out;
}

// Replaces whatever the buffer held, so a caller can reuse one string over many rows and save
// allocations.
void Formula::display(const Context& context, std::string& into) const {
  into.clear();
  if (empty_) return;
  if (!root_) {
    into = "#ERR";
    return;
  }
  formatValue(eval(*root_, context), into);
}

std::string formatValue(const Value& value) {
  std::string out;
  formatValue(value, out);
  return out;
}

void formatValue(const Value& value, std::string& into) {
  // The target is cleared before the value is read, so it must not be the very text held inside
  // value.
  into.clear();
  switch (value.index()) {
    case 0: return;
    case 2: into = std::get<std::string>(value); return;
    case 3: into = std::get<bool>(value) ? "Yes" : "No"; return;
    default: break;
  }
  double d = std::get<double>(value);
  // NaN and both infinities show as blank.
  if (!std::isfinite(d)) return;
  // toFixed4 and its buffer are meant for sizes below 1e21, so larger numbers are printed
  // unrounded.
  if (std::fabs(d) >= 1e21) {
    into = jsNumberToString(d);
    return;
  }
  // A multiple of 1/16 is exact in four decimals, so rounding leaves it as it is; whole
  // numbers and halves, the usual results, skip the long decimal expansion.
  if (const double sixteenths = d * 16; sixteenths == std::trunc(sixteenths)) {
    if (d == 0) into = "0";
    else into = jsNumberToString(d);
    return;
  }
  // Parsing the rounded text again drops its trailing zeros: 0.1 + 0.2 gives "0.3000", then 0.3.
  double rounded = parseDecimal(toFixed4(d));
  if (rounded == 0) into = "0";  // also -0
  else into = jsNumberToString(rounded);
}

Value valueOfRow(const nlohmann::ordered_json& row) {
  // The first field that is present and not null wins, so the order of this list matters when a
  // row fills several.
  for (const char* field : {"value_num", "value_text", "value_bool", "value_date"}) {
    auto it = row.find(field);
    if (it == row.end() || it->is_null()) continue;
    // The kind follows the JSON value and not the field's name: text stored in value_num stays
    // text. Objects and arrays become their JSON text.
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return it->get<std::string>();
    return jsStringify(*it);
  }
  return Value();
}

std::vector<std::string> relationIds(std::string_view relationValue) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  // At the last item comma is set to the size, so start becomes size + 1 and the loop ends. Blank
  // items are dropped and duplicates kept: "a, ,b,a" gives a, b, a.
  while (start <= relationValue.size()) {
    std::size_t comma = relationValue.find(',', start);
    if (comma == std::string_view::npos) comma = relationValue.size();
    std::string_view item = relationValue.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) ids.emplace_back(item);
    start = comma + 1;
  }
  return ids;
}

std::string rollupDisplay(const nlohmann::ordered_json& definition, bool schemaHasRelation,
                          std::string_view relationValue,
                          const std::function<std::optional<std::string>(const std::string&)>& titleOf) {
  // The configuration is tested before the relation, so when both are missing the first message
  // shows.
  if (!definition.is_object()) return "No configuration";
  if (!schemaHasRelation) return "Relation missing";
  const std::string fn = definition.value("fn", std::string());
  const std::vector<std::string> ids = relationIds(relationValue);
  // Counts the ids as listed, duplicates included, without asking for titles; a count can
  // therefore be higher than the number of titles that "list" shows.
  if (fn == "count") return jsNumberToString(static_cast<double>(ids.size()));
  if (fn != "list") return "\u2014";
  std::string out;
  for (const auto& id : ids) {
    auto title = titleOf(id);
    // An id without a title is left out, while one whose title is empty is shown as "Untitled". If
    // none remain, the dash below stands for the empty list.
    if (!title) continue;
    if (!out.empty()) out += ", ";
    out += title->empty() ? "Untitled" : *title;
  }
  return out.empty() ? "\u2014" : out;
}

}  // namespace quorel::formula

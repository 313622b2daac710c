/*
 * Turns filter text into a tree of comparisons joined by And and Or. The lexer hands out one token
 * at a time, and a recursive-descent parser holds just the current token and builds nodes from it.
 * Both report trouble by throwing FilterError with a position counted from 1. Limits on length,
 * nesting and number of comparisons are checked on the way, so recursion depth and tree size stay
 * bounded.
 */
#include "services/cloud/records/filter.hpp"

#include <cctype>
#include <cstdlib>

namespace quorel::cloud {
namespace {

// pos is the token's zero-based start in the filter. text holds a field name, a number as written,
// or a quoted text with its escapes already resolved.
struct Token {
  enum class Kind { Ident, String, Number, True, False, Null, Op, And, Or, LParen, RParen, End } kind;
  std::string text;
  double number = 0;
  Condition::Op op = Condition::Op::Eq;
  std::size_t pos = 0;
};

class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  Token next() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    // The position is taken after the blanks. At the end of the text it equals the length, so
    // "(a=1" reports the missing parenthesis at position 5.
    Token t{Token::Kind::End, {}, 0, Condition::Op::Eq, i_};
    if (i_ >= s_.size()) return t;
    const char c = s_[i_];
    auto two = [&](const char* p) { return s_.compare(i_, 2, p) == 0; };
    if (c == '(') { ++i_; t.kind = Token::Kind::LParen; return t; }
    if (c == ')') { ++i_; t.kind = Token::Kind::RParen; return t; }
    // Two-character operators are tried before the single ones; otherwise ">=" would be read as
    // ">" followed by a stray "=". At the last character the compare sees a shorter text and
    // simply fails.
    if (two("&&")) { i_ += 2; t.kind = Token::Kind::And; return t; }
    if (two("||")) { i_ += 2; t.kind = Token::Kind::Or; return t; }
    if (two("!=")) { i_ += 2; return op(t, Condition::Op::Ne); }
    if (two("!~")) { i_ += 2; return op(t, Condition::Op::NotLike); }
    if (two(">=")) { i_ += 2; return op(t, Condition::Op::Ge); }
    if (two("<=")) { i_ += 2; return op(t, Condition::Op::Le); }
    if (c == '=') { ++i_; return op(t, Condition::Op::Eq); }
    if (c == '>') { ++i_; return op(t, Condition::Op::Gt); }
    if (c == '<') { ++i_; return op(t, Condition::Op::Lt); }
    if (c == '~') { ++i_; return op(t, Condition::Op::Like); }
    if (c == '"' || c == '\'') return quoted(t, c);
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') return numberToken(t);
    // Dots belong to a name, so a.b is one identifier. The three keywords are case-sensitive: True
    // is taken as a field name.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i_;
      while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_' || s_[j] == '.')) ++j;
      t.text = s_.substr(i_, j - i_);
      i_ = j;
      if (t.text == "true") t.kind = Token::Kind::True;
      else if (t.text == "false") t.kind = Token::Kind::False;
      else if (t.text == "null") t.kind = Token::Kind::Null;
      else t.kind = Token::Kind::Ident;
      return t;
    }
    fail("unexpected character '" + std::string(1, c) + "'", i_);
  }

  // Being noreturn, this lets next() and the parser's branches end in a call to it without
  // returning a value.
  [[noreturn]] static void fail(const std::string& what, std::size_t pos) {
    throw FilterError("Invalid filter: " + what + " at position " + std::to_string(pos + 1) + ".");
  }

 private:
  Token op(Token t, Condition::Op o) {
    t.kind = Token::Kind::Op;
    t.op = o;
    return t;
  }
  // The closing quote must match the opening one, so "it's" needs no escape, while 'it\'s' does. A
  // backslash before anything but a quote or another backslash is an error.
  Token quoted(Token t, char q) {
    std::size_t j = i_ + 1;
    std::string out;
    for (;;) {
      if (j >= s_.size()) fail("unterminated text", t.pos);
      const char ch = s_[j];
      if (ch == '\\') {
        if (j + 1 >= s_.size()) fail("unterminated text", t.pos);
        const char e = s_[j + 1];
        if (e != '"' && e != '\'' && e != '\\') fail("unknown escape \\" + std::string(1, e), j);
        out.push_back(e);
        j += 2;
        continue;
      }
      if (ch == q) break;
      out.push_back(ch);
      ++j;
    }
    i_ = j + 1;
    t.kind = Token::Kind::String;
    t.text = std::move(out);
    return t;
  }
  // The scan is deliberately loose and leaves the judgement to strtod, which must use up the whole
  // piece. "1.2.3" is collected as one piece, strtod stops after 1.2, and the filter is refused.
  Token numberToken(Token t) {
    std::size_t j = i_;
    if (s_[j] == '-' || s_[j] == '+') ++j;
    const std::size_t digitsStart = j;
    while (j < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[j])) || s_[j] == '.')) ++j;
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) ++j;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    }
    const auto text = s_.substr(i_, j - i_);
    if (j == digitsStart) fail("expected a number", i_);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) fail("malformed number " + text, i_);
    i_ = j;
    t.kind = Token::Kind::Number;
    t.number = v;
    t.text = text;
    return t;
  }

  // Only a reference is kept, so the filter text must outlive the lexer.
  const std::string& s_;
  std::size_t i_ = 0;
};

class Parser {
 public:
  explicit Parser(const std::string& s) : lex_(s) { advance(); }

  // Anything left after a complete expression is an error: "a=1 b=2" fails at b and is not cut
  // short silently.
  FilterNode parse() {
    auto n = orExpr(0);
    if (cur_.kind != Token::Kind::End) Lexer::fail("unexpected text", cur_.pos);
    return n;
  }

 private:
  void advance() { cur_ = lex_.next(); }

  // Each operand is a whole && chain, so a=1||b=2&&c=3 becomes Or(a, And(b, c)). A lone operand is
  // returned without a wrapper node. Depth grows only with parentheses: 32 nested levels pass and
  // the 33rd fails, while long chains stay at one level.
  FilterNode orExpr(int depth) {
    if (depth > kMaxFilterDepth) Lexer::fail("too deeply nested", cur_.pos);
    auto first = andExpr(depth);
    if (cur_.kind != Token::Kind::Or) return first;
    FilterNode n;
    n.kind = FilterNode::Kind::Or;
    n.children.push_back(std::move(first));
    while (cur_.kind == Token::Kind::Or) {
      advance();
      n.children.push_back(andExpr(depth));
    }
    return n;
  }
  FilterNode andExpr(int depth) {
    auto first = term(depth);
    if (cur_.kind != Token::Kind::And) return first;
    FilterNode n;
    n.kind = FilterNode::Kind::And;
    n.children.push_back(std::move(first));
    while (cur_.kind == Token::Kind::And) {
      advance();
      n.children.push_back(term(depth));
    }
    return n;
  }
  FilterNode term(int depth) {
    if (cur_.kind == Token::Kind::LParen) {
      advance();
      auto n = orExpr(depth + 1);
      if (cur_.kind != Token::Kind::RParen) Lexer::fail("expected ')'", cur_.pos);
      advance();
      return n;
    }
    // The count runs over the whole filter, not per group, and parentheses do not add to it. The
    // 1000th comparison passes and the next one fails.
    if (++terms_ > kMaxFilterTerms) Lexer::fail("too many conditions", cur_.pos);
    const Token left = cur_;
    advance();
    if (cur_.kind != Token::Kind::Op) Lexer::fail("expected a comparison operator", cur_.pos);
    auto op = cur_.op;
    advance();
    const Token right = cur_;
    advance();
    FilterNode n;
    // Exactly one side must be a name and the other a value, so a=b and 1=1 are both refused, with
    // the position of the left side.
    if (left.kind == Token::Kind::Ident && isLiteral(right)) {
      n.field = left.text;
      n.value = literal(right);
    } else if (isLiteral(left) && right.kind == Token::Kind::Ident) {
      n.field = right.text;
      n.value = literal(left);
      op = mirror(op, left.pos);
    } else {
      Lexer::fail("a comparison needs a field name on one side and a value on the other", left.pos);
    }
    n.op = op;
    return n;
  }
  static bool isLiteral(const Token& t) {
    return t.kind == Token::Kind::String || t.kind == Token::Kind::Number || t.kind == Token::Kind::True ||
           t.kind == Token::Kind::False || t.kind == Token::Kind::Null;
  }
  static Scalar literal(const Token& t) {
    switch (t.kind) {
      case Token::Kind::String: return t.text;
      case Token::Kind::Number: return t.number;
      case Token::Kind::True: return true;
      case Token::Kind::False: return false;
      default: return std::monostate{};
    }
  }
  // Swaps the direction when the value was written first: 5 < size is stored as size > 5. Equality
  // reads the same both ways. A pattern match does not, so it is refused.
  static Condition::Op mirror(Condition::Op op, std::size_t pos) {
    switch (op) {
      case Condition::Op::Gt: return Condition::Op::Lt;
      case Condition::Op::Ge: return Condition::Op::Le;
      case Condition::Op::Lt: return Condition::Op::Gt;
      case Condition::Op::Le: return Condition::Op::Ge;
      case Condition::Op::Like:
      case Condition::Op::NotLike: Lexer::fail("~ needs the field on its left", pos);
      default: return op;
    }
  }

  Lexer lex_;
  Token cur_{};
  int terms_ = 0;
};

}  // namespace

// For blank text, empty becomes true and the returned node is only a default Compare with no field
// name, so callers must test empty before using the tree.
FilterNode parseFilter(const std::string& text, bool& empty) {
  empty = text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (empty) return {};
  if (text.size() > kMaxFilterLength) throw FilterError("Invalid filter: the filter is too long.");
  Parser p(text);
  return p.parse();
}

}  // namespace quorel::cloud

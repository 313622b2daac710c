/*
 * Turns a Condition tree and a list of sort keys into WHERE and ORDER BY text. appendCondition
 * walks the tree depth first and adds to one SqlFragment, keeping placeholders and params in step.
 * Field names go through resolve, so an undeclared one throws before it reaches the SQL. On text
 * and file columns Eq and Ne treat null and empty text as the same value.
 */
#include "services/cloud/store/sql_builder.hpp"

#include <stdexcept>

namespace quorel::cloud {
namespace {

// Built-in columns that resolve checks first, so a declared field with one of these names is never
// reached.
const FieldDef kId{"id", FieldType::Text};
const FieldDef kCreated{"created", FieldType::Text};
const FieldDef kUpdated{"updated", FieldType::Text};

const FieldDef& resolve(const CollectionSchema& c, const std::string& name) {
  if (name == "id") return kId;
  if (name == "created") return kCreated;
  if (name == "updated") return kUpdated;
  if (const auto* f = c.field(name)) return *f;
  throw std::invalid_argument("unknown field " + name);
}

// The value goes in before the placeholder is made, because numbered placeholders use
// params.size(): the first value gives $1, the second $2.
void param(const SqlDialect& d, SqlFragment& out, Scalar value) {
  out.params.push_back(std::move(value));
  out.text += placeholder(d, out);
}

const char* opText(Condition::Op op) {
  switch (op) {
    case Condition::Op::Eq: return " = ";
    case Condition::Op::Ne: return " <> ";
    case Condition::Op::Gt: return " > ";
    case Condition::Op::Ge: return " >= ";
    case Condition::Op::Lt: return " < ";
    case Condition::Op::Le: return " <= ";
    default: return " = ";
  }
}

}  // namespace

const FieldDef* CollectionSchema::field(const std::string& n) const {
  for (const auto& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

Condition Condition::compare(std::string field, Op op, Scalar value) {
  Condition c;
  c.kind = Kind::Compare;
  c.field = std::move(field);
  c.op = op;
  c.value = std::move(value);
  return c;
}

Condition Condition::in(std::string field, std::vector<std::string> values) {
  Condition c;
  c.kind = Kind::In;
  c.field = std::move(field);
  c.values = std::move(values);
  return c;
}

// An Always side is dropped instead of wrapped: both(Always, x) is just x.
Condition Condition::both(Condition a, Condition b) {
  if (a.kind == Kind::Always) return b;
  if (b.kind == Kind::Always) return a;
  Condition c;
  c.kind = Kind::And;
  c.children.push_back(std::move(a));
  c.children.push_back(std::move(b));
  return c;
}

// Identifiers cannot be bound as parameters, so only ASCII letters, digits and underscore pass; a
// quote in the name throws instead of ending the quoted text early.
std::string quoteIdentifier(const std::string& name) {
  for (char ch : name) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) {
      throw std::invalid_argument("bad identifier");
    }
  }
  return "\"" + name + "\"";
}

std::string placeholder(const SqlDialect& d, const SqlFragment& f) {
  return d.numberedPlaceholders ? "$" + std::to_string(f.params.size()) : "?";
}

// The text 50%_a becomes %50\%\_a%, which works only with the ESCAPE clause that appendCondition
// adds.
std::string likeContains(const std::string& text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('%');
  return out;
}

void appendCondition(const SqlDialect& d, const CollectionSchema& c, const Condition& cond, SqlFragment& out) {
  switch (cond.kind) {
    case Condition::Kind::Always: out.text += "1=1"; return;
    case Condition::Kind::Never: out.text += "1=0"; return;
    case Condition::Kind::And:
    case Condition::Kind::Or: {
      // An empty And holds for every row and an empty Or for none. Without this case the text
      // would be "()", which is not valid SQL.
      if (cond.children.empty()) {
        out.text += cond.kind == Condition::Kind::And ? "1=1" : "1=0";
        return;
      }
      out.text += "(";
      for (std::size_t i = 0; i < cond.children.size(); ++i) {
        if (i) out.text += cond.kind == Condition::Kind::And ? " AND " : " OR ";
        appendCondition(d, c, cond.children[i], out);
      }
      out.text += ")";
      return;
    }
    case Condition::Kind::In: {
      // Resolving comes before the empty check, so an unknown field throws even when there are no
      // values. An empty list matches no row.
      const auto col = quoteIdentifier(resolve(c, cond.field).name);
      if (cond.values.empty()) {
        out.text += "1=0";
        return;
      }
      out.text += col + " IN (";
      for (std::size_t i = 0; i < cond.values.size(); ++i) {
        if (i) out.text += ",";
        param(d, out, cond.values[i]);
      }
      out.text += ")";
      return;
    }
    case Condition::Kind::Compare: break;
  }
  const auto& f = resolve(c, cond.field);
  // Json fields have no column to compare: columnsOf in the SQLite adapter leaves them out.
  if (f.type == FieldType::Json) throw std::invalid_argument("json field");
  const auto col = quoteIdentifier(f.name);
  const bool textual = f.type == FieldType::Text || f.type == FieldType::File;
  Scalar v = cond.value;
  if (std::holds_alternative<bool>(v) && d.booleansAsIntegers) v = std::get<bool>(v) ? 1.0 : 0.0;
  const bool isNull = std::holds_alternative<std::monostate>(v);
  const bool isEmptyText = std::holds_alternative<std::string>(v) && std::get<std::string>(v).empty();

  switch (cond.op) {
    case Condition::Op::Eq:
      if (isNull) {
        out.text += textual ? "(" + col + " IS NULL OR " + col + " = '')" : col + " IS NULL";
      } else if (isEmptyText && textual) {
        out.text += "(" + col + " IS NULL OR " + col + " = ";
        param(d, out, v);
        out.text += ")";
      } else {
        out.text += col + " = ";
        param(d, out, v);
      }
      return;
    case Condition::Op::Ne:
      if (isNull) {
        out.text += textual ? "(" + col + " IS NOT NULL AND " + col + " <> '')" : col + " IS NOT NULL";
      } else if (isEmptyText && textual) {
        out.text += "(" + col + " IS NOT NULL AND " + col + " <> ";
        param(d, out, v);
        out.text += ")";
      } else {
        // In SQL, NULL <> 5 yields NULL, which WHERE treats as no match, so rows without a value
        // are let in explicitly.
        out.text += "(" + col + " IS NULL OR " + col + " <> ";
        param(d, out, v);
        out.text += ")";
      }
      return;
    case Condition::Op::Like:
    case Condition::Op::NotLike: {
      std::string pattern;
      if (std::holds_alternative<std::string>(v)) pattern = std::get<std::string>(v);
      else throw std::invalid_argument("like needs text");
      if (cond.op == Condition::Op::Like) {
        out.text += col + " " + d.likeOperator + " ";
        param(d, out, likeContains(pattern));
        out.text += " ESCAPE '\\'";
      } else {
        out.text += "(" + col + " IS NULL OR " + col + " NOT " + d.likeOperator + " ";
        param(d, out, likeContains(pattern));
        out.text += " ESCAPE '\\')";
      }
      return;
    }
    default:
      // Only Gt, Ge, Lt and Le arrive here. Ordering against null could match no row, so it is
      // refused.
      if (isNull) throw std::invalid_argument("null ordering");
      out.text += col + opText(cond.op);
      param(d, out, v);
      return;
  }
}

std::string orderBy(const CollectionSchema& c, const std::vector<SortKey>& sort) {
  std::string text;
  bool hasId = false;
  for (const auto& k : sort) {
    const auto& f = resolve(c, k.field);
    if (f.type == FieldType::Json) throw std::invalid_argument("json field");
    if (!text.empty()) text += ", ";
    text += quoteIdentifier(f.name) + (k.descending ? " DESC" : " ASC");
    // id is unique, so keys after it cannot change the order. When no key names it, it is added
    // below to settle ties, which gives pages a fixed order: sorting by updated descending yields
    // "updated" DESC, "id" ASC.
    if (f.name == "id") {
      hasId = true;
      break;
    }
  }
  if (!hasId) text += std::string(text.empty() ? "" : ", ") + "\"id\" ASC";
  return " ORDER BY " + text;
}

}  // namespace quorel::cloud

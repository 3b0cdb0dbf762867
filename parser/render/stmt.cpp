// Rendering of commands, statements and schema definitions in their canonical spelling: TEMP for
// TEMPORARY, no DATABASE after ATTACH/DETACH, no SAVEPOINT after RELEASE and ROLLBACK TO,
// TRANSACTION only with a name, REPLACE INTO for INSERT OR REPLACE, AS (expr) for generated
// columns, and COLUMN always after ADD, DROP and RENAME in ALTER TABLE. Names of custom types,
// domains, declared types and pragma keywords are written as stored ("raw text").
#include <fmt/format.h>

#include "parser/lexer.hpp"
#include "parser/parse/internal.hpp"
#include "parser/render/detail.hpp"
#include "parser/render/render.hpp"

namespace vantu::parser::render {

using namespace ast;
using enum TokenType;
using detail::list;
using detail::resolve_keyword;

namespace {

void raw(std::string_view text, S& s) { s.append_text(TK_ID, text); }

void on_conflict(const std::optional<ResolveType>& r, S& s) {
  if (!r) return;
  s.append(TK_ON);
  s.append(TK_CONFLICT);
  s.append(resolve_keyword(*r));
}

void if_not_exists(bool flag, S& s) {
  if (!flag) return;
  s.append(TK_IF);
  s.append(TK_NOT);
  s.append(TK_EXISTS);
}

void if_exists(bool flag, S& s) {
  if (!flag) return;
  s.append(TK_IF);
  s.append(TK_EXISTS);
}

void order(const std::optional<SortOrder>& o, S& s) {
  if (o) s.append(*o == SortOrder::Asc ? TK_ASC : TK_DESC);
}

void where(const std::optional<Expr>& e, S& s, const C& c) {
  if (!e) return;
  s.append(TK_WHERE);
  to_tokens(*e, s, c);
}

void returning(const std::vector<ResultColumn>& cols, S& s, const C& c) {
  if (cols.empty()) return;
  s.append(TK_RETURNING);
  list(cols, s, c);
}

void order_by(const std::vector<SortedColumn>& keys, S& s, const C& c) {
  if (keys.empty()) return;
  s.append(TK_ORDER);
  s.append(TK_BY);
  list(keys, s, c);
}

void paren_names(const std::vector<Name>& names, S& s, const C& c) {
  if (names.empty()) return;
  s.append(TK_LP);
  list(names, s, c);
  s.append(TK_RP);
}

void paren_indexed_columns(const std::vector<IndexedColumn>& cols, S& s, const C& c) {
  if (cols.empty()) return;
  s.append(TK_LP);
  list(cols, s, c);
  s.append(TK_RP);
}

// INSERT [OR x] or REPLACE, shared by statements and trigger commands.
void insert_head(const std::optional<ResolveType>& or_conflict, S& s) {
  if (or_conflict == ResolveType::Replace) {
    s.append(TK_REPLACE);
  } else {
    s.append(TK_INSERT);
    if (or_conflict) {
      s.append(TK_OR);
      s.append(resolve_keyword(*or_conflict));
    }
  }
  s.append(TK_INTO);
}

void update_or(const std::optional<ResolveType>& or_conflict, S& s) {
  if (!or_conflict) return;
  s.append(TK_OR);
  s.append(resolve_keyword(*or_conflict));
}

void view_rest(bool ine, const QualifiedName& name, const std::vector<IndexedColumn>& cols,
               const Select& sel, S& s, const C& c) {
  if_not_exists(ine, s);
  to_tokens(name, s, c);
  paren_indexed_columns(cols, s, c);
  s.append(TK_AS);
  to_tokens(sel, s, c);
}

std::string decimal(int64_t n) { return fmt::format("{}", n); }

struct StmtWriter {
  S& s;
  const C& c;

  void operator()(const AlterTable& a) {
    s.append(TK_ALTER);
    s.append(TK_TABLE);
    to_tokens(a.name, s, c);
    to_tokens(a.body, s, c);
  }
  void operator()(const Stmt::Analyze& a) {
    s.append(TK_ANALYZE);
    if (a.name) to_tokens(*a.name, s, c);
  }
  void operator()(const Stmt::Attach& a) {
    s.append(TK_ATTACH);
    to_tokens(a.expr, s, c);
    s.append(TK_AS);
    to_tokens(a.db_name, s, c);
    if (a.key) {
      s.append(TK_KEY);
      to_tokens(*a.key, s, c);
    }
  }
  void operator()(const Stmt::Begin& b) {
    s.append(TK_BEGIN);
    if (b.typ) {
      switch (*b.typ) {
        case TransactionType::Deferred: s.append(TK_DEFERRED); break;
        case TransactionType::Immediate: s.append(TK_IMMEDIATE); break;
        case TransactionType::Exclusive: s.append(TK_EXCLUSIVE); break;
        case TransactionType::Concurrent: s.append(TK_CONCURRENT); break;
      }
    }
    if (b.name) {
      s.append(TK_TRANSACTION);
      to_tokens(*b.name, s, c);
    }
  }
  void operator()(const Stmt::Commit& b) {
    s.append(TK_COMMIT);
    if (b.name) {
      s.append(TK_TRANSACTION);
      to_tokens(*b.name, s, c);
    }
  }
  void operator()(const Stmt::CreateIndex& i) {
    s.append(TK_CREATE);
    if (i.unique) s.append(TK_UNIQUE);
    s.append(TK_INDEX);
    if_not_exists(i.if_not_exists, s);
    to_tokens(i.idx_name, s, c);
    s.append(TK_ON);
    to_tokens(i.tbl_name, s, c);
    if (i.using_) {
      s.append(TK_USING);
      to_tokens(*i.using_, s, c);
    }
    s.append(TK_LP);
    list(i.columns, s, c);
    s.append(TK_RP);
    if (!i.with_clause.empty()) {
      s.append(TK_WITH);
      s.append(TK_LP);
      s.comma(i.with_clause, [&](const std::pair<Name, Expr>& p) {
        to_tokens(p.first, s, c);
        s.append(TK_EQ);
        to_tokens(p.second, s, c);
      });
      s.append(TK_RP);
    }
    where(i.where_clause, s, c);
  }
  void operator()(const Stmt::CreateTable& t) {
    s.append(TK_CREATE);
    if (t.temporary) s.append(TK_TEMP);
    s.append(TK_TABLE);
    if_not_exists(t.if_not_exists, s);
    to_tokens(t.tbl_name, s, c);
    to_tokens(t.body, s, c);
  }
  void operator()(const Stmt::CreateTrigger& t) {
    s.append(TK_CREATE);
    if (t.temporary) s.append(TK_TEMP);
    s.append(TK_TRIGGER);
    if_not_exists(t.if_not_exists, s);
    to_tokens(t.trigger_name, s, c);
    if (t.time) to_tokens(*t.time, s, c);
    to_tokens(t.event, s, c);
    s.append(TK_ON);
    to_tokens(t.tbl_name, s, c);
    if (t.for_each_row) {
      s.append(TK_FOR);
      s.append(TK_EACH);
      s.append(TK_ROW);
    }
    if (t.when_clause) {
      s.append(TK_WHEN);
      to_tokens(*t.when_clause, s, c);
    }
    s.append(TK_BEGIN, "\n");
    for (const auto& cmd : t.commands) {
      to_tokens(cmd, s, c);
      s.append(TK_SEMI, "\n");
    }
    s.append(TK_END);
  }
  void operator()(const Stmt::CreateView& v) {
    s.append(TK_CREATE);
    if (v.temporary) s.append(TK_TEMP);
    s.append(TK_VIEW);
    view_rest(v.if_not_exists, v.view_name, v.columns, v.select, s, c);
  }
  void operator()(const Stmt::CreateMaterializedView& v) {
    s.append(TK_CREATE);
    s.append(TK_MATERIALIZED);
    s.append(TK_VIEW);
    view_rest(v.if_not_exists, v.view_name, v.columns, v.select, s, c);
  }
  void operator()(const CreateVirtualTable& v) {
    s.append(TK_CREATE);
    s.append(TK_VIRTUAL);
    s.append(TK_TABLE);
    if_not_exists(v.if_not_exists, s);
    to_tokens(v.tbl_name, s, c);
    s.append(TK_USING);
    to_tokens(v.module_name, s, c);
    s.append(TK_LP);
    s.comma(v.args, [&](const std::string& arg) { s.append_text(TK_ANY, arg); });
    s.append(TK_RP);
  }
  void operator()(const Stmt::CreateType& t) {
    s.append(TK_CREATE);
    s.append(TK_TYPE);
    if_not_exists(t.if_not_exists, s);
    raw(t.type_name, s);
    to_tokens(t.body, s, c);
  }
  void operator()(const Stmt::CreateDomain& d) {
    s.append(TK_CREATE);
    raw("DOMAIN", s);
    if_not_exists(d.if_not_exists, s);
    raw(d.domain_name, s);
    s.append(TK_AS);
    raw(d.base_type, s);
    if (d.default_) {
      s.append(TK_DEFAULT);
      to_tokens(*d.default_, s, c);
    }
    if (d.not_null) {
      s.append(TK_NOT);
      s.append(TK_NULL);
    }
    for (const auto& dc : d.constraints) {
      if (dc.name) {
        s.append(TK_CONSTRAINT);
        raw(*dc.name, s);
      }
      s.append(TK_CHECK);
      s.append(TK_LP);
      to_tokens(dc.check, s, c);
      s.append(TK_RP);
    }
  }
  void operator()(const Stmt::Delete& d) {
    if (d.with) to_tokens(*d.with, s, c);
    s.append(TK_DELETE);
    s.append(TK_FROM);
    to_tokens(d.tbl_name, s, c);
    if (d.indexed) to_tokens(*d.indexed, s, c);
    where(d.where_clause, s, c);
    returning(d.returning, s, c);
    order_by(d.order_by, s, c);
    if (d.limit) to_tokens(*d.limit, s, c);
  }
  void operator()(const Stmt::Detach& d) {
    s.append(TK_DETACH);
    to_tokens(d.name, s, c);
  }
  void drop(TokenType what, bool ie, const QualifiedName& name) {
    s.append(TK_DROP);
    s.append(what);
    if_exists(ie, s);
    to_tokens(name, s, c);
  }
  void operator()(const Stmt::DropIndex& d) { drop(TK_INDEX, d.if_exists, d.idx_name); }
  void operator()(const Stmt::DropTable& d) { drop(TK_TABLE, d.if_exists, d.tbl_name); }
  void operator()(const Stmt::DropTrigger& d) { drop(TK_TRIGGER, d.if_exists, d.trigger_name); }
  void operator()(const Stmt::DropView& d) { drop(TK_VIEW, d.if_exists, d.view_name); }
  void operator()(const Stmt::DropType& d) {
    s.append(TK_DROP);
    s.append(TK_TYPE);
    if_exists(d.if_exists, s);
    raw(d.type_name, s);
  }
  void operator()(const Stmt::DropDomain& d) {
    s.append(TK_DROP);
    raw("DOMAIN", s);
    if_exists(d.if_exists, s);
    raw(d.domain_name, s);
  }
  void operator()(const Stmt::Insert& i) {
    if (i.with) to_tokens(*i.with, s, c);
    insert_head(i.or_conflict, s);
    to_tokens(i.tbl_name, s, c);
    paren_names(i.columns, s, c);
    to_tokens(i.body, s, c);
    returning(i.returning, s, c);
  }
  void operator()(const Stmt::Pragma& p) {
    s.append(TK_PRAGMA);
    to_tokens(p.name, s, c);
    if (p.body) to_tokens(*p.body, s, c);
  }
  void operator()(const Stmt::Reindex& r) {
    s.append(TK_REINDEX);
    if (r.name) to_tokens(*r.name, s, c);
  }
  void operator()(const Stmt::Release& r) {
    s.append(TK_RELEASE);
    to_tokens(r.name, s, c);
  }
  void operator()(const Stmt::Rollback& r) {
    s.append(TK_ROLLBACK);
    if (r.tx_name) {
      s.append(TK_TRANSACTION);
      to_tokens(*r.tx_name, s, c);
    }
    if (r.savepoint_name) {
      s.append(TK_TO);
      to_tokens(*r.savepoint_name, s, c);
    }
  }
  void operator()(const Stmt::Savepoint& r) {
    s.append(TK_SAVEPOINT);
    to_tokens(r.name, s, c);
  }
  void operator()(const Select& sel) { to_tokens(sel, s, c); }
  void operator()(const Update& u) {
    if (u.with) to_tokens(*u.with, s, c);
    s.append(TK_UPDATE);
    update_or(u.or_conflict, s);
    to_tokens(u.tbl_name, s, c);
    if (u.indexed) to_tokens(*u.indexed, s, c);
    s.append(TK_SET);
    list(u.sets, s, c);
    if (u.from) {
      s.append(TK_FROM);
      to_tokens(*u.from, s, c);
    }
    where(u.where_clause, s, c);
    returning(u.returning, s, c);
    order_by(u.order_by, s, c);
    if (u.limit) to_tokens(*u.limit, s, c);
  }
  void operator()(const Stmt::Vacuum& v) {
    s.append(TK_VACUUM);
    if (v.name) to_tokens(*v.name, s, c);
    if (v.into) {
      s.append(TK_INTO);
      to_tokens(*v.into, s, c);
    }
  }
  void operator()(const Stmt::Optimize& o) {
    s.append(TK_OPTIMIZE);
    s.append(TK_INDEX);
    if (o.idx_name) to_tokens(*o.idx_name, s, c);
  }
  void operator()(const Stmt::CreateSequence& q) {
    s.append(TK_CREATE);
    raw("SEQUENCE", s);
    if_not_exists(q.if_not_exists, s);
    to_tokens(q.seq_name, s, c);
    if (q.start) {
      raw("START", s);
      raw("WITH", s);
      raw(decimal(*q.start), s);
    }
    if (q.increment) {
      raw("INCREMENT", s);
      raw("BY", s);
      raw(decimal(*q.increment), s);
    }
    if (q.min_value) {
      raw("MINVALUE", s);
      raw(decimal(*q.min_value), s);
    }
    if (q.max_value) {
      raw("MAXVALUE", s);
      raw(decimal(*q.max_value), s);
    }
    if (q.cycle) raw("CYCLE", s);
  }
  void operator()(const Stmt::DropSequence& d) {
    s.append(TK_DROP);
    raw("SEQUENCE", s);
    if_exists(d.if_exists, s);
    to_tokens(d.seq_name, s, c);
  }
};

}  // namespace

void to_tokens(const Cmd& cmd, S& s, const C& c) {
  if (cmd.is<Cmd::Explain>()) {
    s.append(TK_EXPLAIN);
  } else if (cmd.is<Cmd::ExplainQueryPlan>()) {
    s.append(TK_EXPLAIN);
    s.append(TK_QUERY);
    s.append(TK_PLAN);
  }
  to_tokens(cmd.stmt(), s, c);
}

void to_tokens(const Stmt& st, S& s, const C& c) { std::visit(StmtWriter{s, c}, st.node); }

void to_tokens(const CreateTableBody& b, S& s, const C& c) {
  if (const auto* as = b.get_if<CreateTableBody::AsSelect>()) {
    s.append(TK_AS);
    to_tokens(as->select, s, c);
    return;
  }
  const auto& body = std::get<CreateTableBody::ColumnsAndConstraints>(b.node);
  s.append(TK_LP);
  list(body.columns, s, c);
  if (!body.constraints.empty()) {
    s.append(TK_COMMA);
    list(body.constraints, s, c);
  }
  s.append(TK_RP);
  to_tokens(body.options, s, c);
}

void to_tokens(const TableOptions& o, S& s, const C&) {
  bool wrote_without = false;
  if (o.without_rowid_text) {
    // Split at ASCII white space; exactly two words are written back.
    std::vector<std::string_view> words;
    std::string_view text = *o.without_rowid_text;
    size_t i = 0;
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; };
    while (i < text.size()) {
      while (i < text.size() && is_space(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && !is_space(text[i])) ++i;
      if (i > start) words.push_back(text.substr(start, i - start));
    }
    if (words.size() == 2) {
      // Both words keep their written case, so the stored text reads back unchanged.
      s.append_text(TK_ID, words[0]);
      s.append_text(TK_ID, words[1]);
      wrote_without = true;
    }
  }
  if (o.strict_text) {
    if (wrote_without) s.append(TK_COMMA);
    s.append_text(TK_ID, *o.strict_text);
  }
}

void to_tokens(const ColumnDefinition& d, S& s, const C& c) {
  to_tokens(d.col_name, s, c);
  if (d.col_type) to_tokens(*d.col_type, s, c);
  for (const auto& nc : d.constraints) {
    if (nc.name) {
      s.append(TK_CONSTRAINT);
      to_tokens(*nc.name, s, c);
    }
    to_tokens(nc.constraint, s, c);
  }
}

void to_tokens(const ColumnConstraint& cc, S& s, const C& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ColumnConstraint::PrimaryKey>) {
          s.append(TK_PRIMARY);
          s.append(TK_KEY);
          order(v.order, s);
          on_conflict(v.conflict_clause, s);
          if (v.auto_increment) s.append(TK_AUTOINCR);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::NotNull>) {
          if (!v.nullable) s.append(TK_NOT);
          s.append(TK_NULL);
          on_conflict(v.conflict_clause, s);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Unique>) {
          s.append(TK_UNIQUE);
          on_conflict(v.conflict_clause, s);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Check>) {
          s.append(TK_CHECK);
          s.append(TK_LP);
          to_tokens(v.expr, s, c);
          s.append(TK_RP);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Default>) {
          s.append(TK_DEFAULT);
          to_tokens(v.expr, s, c);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Collate>) {
          s.append(TK_COLLATE);
          to_tokens(v.collation_name, s, c);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::ForeignKey>) {
          s.append(TK_REFERENCES);
          to_tokens(v.clause, s, c);
          if (v.defer_clause) to_tokens(*v.defer_clause, s, c);
        } else {
          s.append(TK_AS);
          s.append(TK_LP);
          to_tokens(v.expr, s, c);
          s.append(TK_RP);
          if (v.typ == GeneratedColumnType::Stored)
            s.append_text(TK_ID, "STORED");
          else if (v.typ == GeneratedColumnType::Virtual)
            s.append(TK_VIRTUAL);
        }
      },
      cc.node);
}

void to_tokens(const NamedTableConstraint& t, S& s, const C& c) {
  if (t.name) {
    s.append(TK_CONSTRAINT);
    to_tokens(*t.name, s, c);
  }
  to_tokens(t.constraint, s, c);
}

void to_tokens(const TableConstraint& tc, S& s, const C& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TableConstraint::PrimaryKey>) {
          s.append(TK_PRIMARY);
          s.append(TK_KEY);
          s.append(TK_LP);
          list(v.columns, s, c);
          if (v.auto_increment) s.append(TK_AUTOINCR);
          s.append(TK_RP);
          on_conflict(v.conflict_clause, s);
        } else if constexpr (std::is_same_v<T, TableConstraint::Unique>) {
          s.append(TK_UNIQUE);
          s.append(TK_LP);
          list(v.columns, s, c);
          s.append(TK_RP);
          on_conflict(v.conflict_clause, s);
        } else if constexpr (std::is_same_v<T, TableConstraint::Check>) {
          s.append(TK_CHECK);
          s.append(TK_LP);
          to_tokens(v.expr, s, c);
          s.append(TK_RP);
        } else {
          s.append(TK_FOREIGN);
          s.append(TK_KEY);
          s.append(TK_LP);
          list(v.columns, s, c);
          s.append(TK_RP);
          s.append(TK_REFERENCES);
          to_tokens(v.clause, s, c);
          if (v.defer_clause) to_tokens(*v.defer_clause, s, c);
        }
      },
      tc.node);
}

void to_tokens(const ForeignKeyClause& fk, S& s, const C& c) {
  to_tokens(fk.tbl_name, s, c);
  paren_indexed_columns(fk.columns, s, c);
  for (const auto& a : fk.args) to_tokens(a, s, c);
}

namespace {
void ref_act(RefAct act, S& s) {
  switch (act) {
    case RefAct::SetNull:
      s.append(TK_SET);
      s.append(TK_NULL);
      break;
    case RefAct::SetDefault:
      s.append(TK_SET);
      s.append(TK_DEFAULT);
      break;
    case RefAct::Cascade: s.append(TK_CASCADE); break;
    case RefAct::Restrict: s.append(TK_RESTRICT); break;
    case RefAct::NoAction:
      s.append(TK_NO);
      s.append(TK_ACTION);
      break;
  }
}
}  // namespace

void to_tokens(const RefArg& a, S& s, const C& c) {
  if (const auto* d = a.get_if<RefArg::OnDelete>()) {
    s.append(TK_ON);
    s.append(TK_DELETE);
    ref_act(d->act, s);
  } else if (const auto* i = a.get_if<RefArg::OnInsert>()) {
    s.append(TK_ON);
    s.append(TK_INSERT);
    ref_act(i->act, s);
  } else if (const auto* u = a.get_if<RefArg::OnUpdate>()) {
    s.append(TK_ON);
    s.append(TK_UPDATE);
    ref_act(u->act, s);
  } else {
    s.append(TK_MATCH);
    to_tokens(std::get<RefArg::Match>(a.node).name, s, c);
  }
}

void to_tokens(const DeferSubclause& d, S& s, const C&) {
  if (!d.deferrable) s.append(TK_NOT);
  s.append(TK_DEFERRABLE);
  if (d.init_deferred) {
    s.append(TK_INITIALLY);
    s.append(*d.init_deferred == InitDeferredPred::InitiallyDeferred ? TK_DEFERRED : TK_IMMEDIATE);
  }
}

namespace {

// Whether a word of a declared type read back at `text` is one token that the type reader takes
// as a word on its own, ending at `end`. Words that are contextual keywords are left out: what
// follows the type could turn them back into keywords.
bool plain_type_word(std::string_view text, size_t& end) {
  Lexer lexer(text);
  auto t = lexer.next();
  if (!t || !*t) return false;
  const TokenType type = (*t)->token_type;
  if (type != TK_ID && type != TK_STRING && !parser::detail::kNameKeywords.has(type)) return false;
  end = lexer.offset();
  return true;
}

// The declared type's name as words that read back as the same name. The name holds words joined
// by single spaces, and a word written in brackets lost its brackets ([char.3], [select], INT[3]),
// so a word that would not read back as itself goes out in brackets again; a run of such words
// shares one pair, which keeps any spaces inside it. A name no split can give back (a ']' in a
// part that needs brackets) goes out as it stands.
std::vector<std::string> type_name_words(std::string_view name) {
  std::vector<std::string> words;
  const size_t n = name.size();
  size_t pos = 0;
  auto plain_at = [&](size_t at, size_t& next) {
    size_t len = 0;
    if (!plain_type_word(name.substr(at), len)) return false;
    const size_t end = at + len;
    if (end == n) {
      next = n;
      return true;
    }
    if (name[end] != ' ' || end + 1 == n) return false;
    next = end + 1;
    return true;
  };
  while (pos < n) {
    size_t next = 0;
    if (plain_at(pos, next)) {
      words.emplace_back(name.substr(pos, next == n ? n - pos : next - 1 - pos));
      pos = next;
      continue;
    }
    // Brackets up to the first separating space after which a plain word starts, or to the end.
    size_t stop = n;
    for (size_t q = pos + 1; q + 1 < n; ++q) {
      size_t ignored = 0;
      if (name[q] == ' ' && plain_at(q + 1, ignored)) {
        stop = q;
        break;
      }
    }
    const std::string_view inside = name.substr(pos, stop - pos);
    if (inside.find(']') != std::string_view::npos) return {std::string(name)};
    words.push_back("[" + std::string(inside) + "]");
    pos = stop == n ? n : stop + 1;
  }
  return words;
}

}  // namespace

void to_tokens(const Type& t, S& s, const C& c) {
  for (const std::string& w : type_name_words(t.name)) raw(w, s);
  if (t.size) {
    s.append(TK_LP);
    if (const auto* two = t.size->get_if<TypeSize::TwoSizes>()) {
      to_tokens(*two->first, s, c);
      s.append(TK_COMMA);
      to_tokens(*two->second, s, c);
    } else {
      to_tokens(*std::get<TypeSize::MaxSize>(t.size->node).size, s, c);
    }
    s.append(TK_RP);
  }
  for (uint32_t i = 0; i < t.array_dimensions; ++i) {
    s.append(TK_LBRACKET);
    s.append(TK_RBRACKET);
  }
}

void type_fields_to_tokens(const std::vector<TypeField>& fields, S& s, const C& c) {
  s.append(TK_LP);
  s.comma(fields, [&](const TypeField& f) {
    to_tokens(f.name, s, c);
    to_tokens(f.field_type, s, c);
  });
  s.append(TK_RP);
}

void to_tokens(const CreateTypeBody& b, S& s, const C& c) {
  if (const auto* st = b.get_if<CreateTypeBody::Struct>()) {
    s.append(TK_AS);
    raw("STRUCT", s);
    type_fields_to_tokens(st->fields, s, c);
    return;
  }
  if (const auto* un = b.get_if<CreateTypeBody::Union>()) {
    s.append(TK_AS);
    raw("UNION", s);
    type_fields_to_tokens(un->fields, s, c);
    return;
  }
  const auto& ct = std::get<CreateTypeBody::CustomType>(b.node);
  if (!ct.params.empty()) {
    s.append(TK_LP);
    s.comma(ct.params, [&](const TypeParam& p) {
      raw(p.name, s);
      if (p.ty) raw(*p.ty, s);
    });
    s.append(TK_RP);
  }
  raw("BASE", s);
  raw(ct.base, s);
  if (ct.encode) {
    raw("ENCODE", s);
    to_tokens(*ct.encode, s, c);
  }
  if (ct.decode) {
    raw("DECODE", s);
    to_tokens(*ct.decode, s, c);
  }
  if (ct.default_) {
    raw("DEFAULT", s);
    to_tokens(*ct.default_, s, c);
  }
  for (const auto& op : ct.operators) {
    raw("OPERATOR", s);
    // The operator text is stored as it stood between the quotes, so it is written back as is.
    s.append_text(TK_STRING, fmt::format("'{}'", op.op));
    if (op.func_name) raw(*op.func_name, s);
  }
}

void to_tokens(TriggerTime t, S& s, const C&) {
  switch (t) {
    case TriggerTime::Before: s.append(TK_BEFORE); break;
    case TriggerTime::After: s.append(TK_AFTER); break;
    case TriggerTime::InsteadOf:
      s.append(TK_INSTEAD);
      s.append(TK_OF);
      break;
  }
}

void to_tokens(const TriggerEvent& e, S& s, const C& c) {
  if (e.is<TriggerEvent::Delete>()) {
    s.append(TK_DELETE);
  } else if (e.is<TriggerEvent::Insert>()) {
    s.append(TK_INSERT);
  } else if (e.is<TriggerEvent::Update>()) {
    s.append(TK_UPDATE);
  } else {
    s.append(TK_UPDATE);
    s.append(TK_OF);
    list(std::get<TriggerEvent::UpdateOf>(e.node).columns, s, c);
  }
}

void to_tokens(const TriggerCmd& cmd, S& s, const C& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TriggerCmd::Update>) {
          s.append(TK_UPDATE);
          update_or(v.or_conflict, s);
          to_tokens(v.tbl_name, s, c);
          s.append(TK_SET);
          list(v.sets, s, c);
          if (v.from) {
            s.append(TK_FROM);
            to_tokens(*v.from, s, c);
          }
          where(v.where_clause, s, c);
        } else if constexpr (std::is_same_v<T, TriggerCmd::Insert>) {
          insert_head(v.or_conflict, s);
          to_tokens(v.tbl_name, s, c);
          paren_names(v.col_names, s, c);
          to_tokens(v.select, s, c);
          if (v.upsert) to_tokens(*v.upsert, s, c);
          returning(v.returning, s, c);
        } else if constexpr (std::is_same_v<T, TriggerCmd::Delete>) {
          s.append(TK_DELETE);
          s.append(TK_FROM);
          to_tokens(v.tbl_name, s, c);
          where(v.where_clause, s, c);
        } else {
          to_tokens(v.select, s, c);
        }
      },
      cmd.node);
}

void to_tokens(const InsertBody& b, S& s, const C& c) {
  if (const auto* sel = b.get_if<InsertBody::Select>()) {
    to_tokens(sel->select, s, c);
    if (sel->upsert) to_tokens(*sel->upsert, s, c);
  } else {
    s.append(TK_DEFAULT);
    s.append(TK_VALUES);
  }
}

void to_tokens(const Upsert& u, S& s, const C& c) {
  for (const Upsert* cur = &u; cur; cur = cur->next ? cur->next->get() : nullptr) {
    s.append(TK_ON);
    s.append(TK_CONFLICT);
    if (cur->index) {
      s.append(TK_LP);
      list(cur->index->targets, s, c);
      s.append(TK_RP);
      where(cur->index->where_clause, s, c);
    }
    to_tokens(cur->do_clause, s, c);
  }
}

void to_tokens(const UpsertDo& d, S& s, const C& c) {
  s.append(TK_DO);
  if (const auto* set = d.get_if<UpsertDo::Set>()) {
    s.append(TK_UPDATE);
    s.append(TK_SET);
    list(set->sets, s, c);
    where(set->where_clause, s, c);
  } else {
    s.append(TK_NOTHING);
  }
}

void to_tokens(const Set& set, S& s, const C& c) {
  if (set.col_names.size() == 1) {
    to_tokens(set.col_names.front(), s, c);
  } else {
    s.append(TK_LP);
    list(set.col_names, s, c);
    s.append(TK_RP);
  }
  s.append(TK_EQ);
  to_tokens(set.expr, s, c);
}

void to_tokens(const PragmaBody& b, S& s, const C& c) {
  if (const auto* eq = b.get_if<PragmaBody::Equals>()) {
    s.append(TK_EQ);
    to_tokens(eq->value, s, c);
  } else {
    s.append(TK_LP);
    to_tokens(std::get<PragmaBody::Call>(b.node).value, s, c);
    s.append(TK_RP);
  }
}

void to_tokens(const AlterTableBody& b, S& s, const C& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AlterTableBody::RenameTo>) {
          s.append(TK_RENAME);
          s.append(TK_TO);
          to_tokens(v.name, s, c);
        } else if constexpr (std::is_same_v<T, AlterTableBody::AddColumn>) {
          s.append(TK_ADD);
          s.append(TK_COLUMNKW);
          to_tokens(v.definition, s, c);
        } else if constexpr (std::is_same_v<T, AlterTableBody::AlterColumn>) {
          s.append(TK_ALTER);
          s.append(TK_COLUMNKW);
          to_tokens(v.old, s, c);
          s.append(TK_TO);
          to_tokens(v.new_, s, c);
        } else if constexpr (std::is_same_v<T, AlterTableBody::RenameColumn>) {
          s.append(TK_RENAME);
          s.append(TK_COLUMNKW);
          to_tokens(v.old, s, c);
          s.append(TK_TO);
          to_tokens(v.new_, s, c);
        } else {
          s.append(TK_DROP);
          s.append(TK_COLUMNKW);
          to_tokens(v.name, s, c);
        }
      },
      b.node);
}

}  // namespace vantu::parser::render

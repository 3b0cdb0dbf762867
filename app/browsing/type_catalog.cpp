// Declared-type resolution, STRICT detection, column facts and the structured-type capabilities.
#include "app/browsing/type_catalog.hpp"

#include <variant>

#include "app/sessions/text.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace veldorn::browsing {

namespace ast = vantu::parser::ast;
using database::table::Box;
using database::table::DeclaredTypeConstraintDto;
using database::table::DeclaredTypeKind;
using database::table::DeclaredTypeMemberDto;
using database::table::DeclaredTypeParameterDto;
using database::table::DeclaredTypeStatus;
using database::table::StructuredTypeCapabilityDto;
using database::table::TypeCapabilityState;
using database::table::TypeCapabilityStateDto;
using database::table::TypeEditorTier;
using database::table::TypeRuntimeTransport;

namespace {

constexpr uint32_t kNodeBudget = 256;
constexpr uint32_t kMaxDepth = 7;
constexpr uint32_t kMaxRank = 8;
constexpr size_t kMaxMembers = 64;

template <class Node>
std::string render(const Node& node) {
  return vantu::parser::render::to_sql(node);
}

struct CustomScalarDef {
  std::vector<ast::TypeParam> params;
  std::string base;
};
struct CompositeDef {
  bool is_union = false;
  std::vector<ast::TypeField> members;
};
struct DomainDef {
  std::string base;
  std::vector<DeclaredTypeConstraintDto> checks;
  std::optional<std::string> default_text;
  bool not_null = false;
};
using ParsedDefinition = std::variant<CustomScalarDef, CompositeDef, DomainDef>;

std::string cut_before_paren(std::string_view text) { return std::string(text.substr(0, text.find('('))); }

// The first command of `text` and whether a second one (or an error after the first) follows.
struct FirstCommand {
  std::optional<ast::Cmd> cmd;
  std::optional<std::string> error;
  bool more = false;
};

FirstCommand first_command(std::string_view text, bool check_rest) {
  FirstCommand out;
  vantu::parser::Parser parser(text);
  auto first = parser.next_cmd();
  if (!first) {
    out.error = first.error().to_string();
    return out;
  }
  out.cmd = std::move(*first);
  if (check_rest && out.cmd) {
    auto second = parser.next_cmd();
    out.more = !second || second->has_value();
  }
  return out;
}

const ast::Stmt* statement_of(const std::optional<ast::Cmd>& cmd) {
  if (!cmd) return nullptr;
  const auto* s = cmd->get_if<ast::Cmd::Stmt>();
  return s ? &s->stmt : nullptr;
}

std::string canonical_identifier(std::string_view text) {
  if (!text.empty() && (text.front() == '"' || text.front() == '\'' || text.front() == '`') && text.size() >= 2) {
    const char q = text.front();
    std::string inner;
    std::string_view body = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < body.size(); ++i) {
      inner += body[i];
      if (body[i] == q && i + 1 < body.size() && body[i + 1] == q) ++i;
    }
    return canonical_name(inner);
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return canonical_name(text.substr(1, text.size() - 2));
  return canonical_name(text);
}

std::optional<std::string> stored_definition_identity(std::string_view sql) {
  FirstCommand fc = first_command(sql, true);
  if (fc.error || fc.more) return std::nullopt;
  const ast::Stmt* st = statement_of(fc.cmd);
  if (!st) return std::nullopt;
  if (const auto* t = st->get_if<ast::Stmt::CreateType>()) return canonical_identifier(t->type_name);
  if (const auto* d = st->get_if<ast::Stmt::CreateDomain>()) return canonical_identifier(d->domain_name);
  return std::nullopt;
}

std::variant<ParsedDefinition, std::string> parse_stored_definition(std::string_view sql) {
  FirstCommand fc = first_command(sql, true);
  if (fc.error) return *fc.error;
  if (!fc.cmd) return std::string("The stored type definition is empty.");
  if (fc.more) return std::string("The stored type definition contains multiple statements.");
  const ast::Stmt* st = statement_of(fc.cmd);
  if (st) {
    if (const auto* t = st->get_if<ast::Stmt::CreateType>()) {
      if (const auto* c = t->body.get_if<ast::CreateTypeBody::CustomType>())
        return ParsedDefinition{CustomScalarDef{c->params, c->base}};
      if (const auto* s = t->body.get_if<ast::CreateTypeBody::Struct>())
        return ParsedDefinition{CompositeDef{false, s->fields}};
      if (const auto* u = t->body.get_if<ast::CreateTypeBody::Union>())
        return ParsedDefinition{CompositeDef{true, u->fields}};
    }
    if (const auto* d = st->get_if<ast::Stmt::CreateDomain>()) {
      DomainDef def{d->base_type, {}, std::nullopt, d->not_null};
      if (d->default_) {
        const auto* test = d->default_->get_if<ast::Expr::NotNull>();
        if (!d->not_null && test) {
          def.default_text = render(*test->expr);
          def.not_null = true;
        } else {
          def.default_text = render(*d->default_);
        }
      }
      for (const ast::DomainConstraint& c : d->constraints) def.checks.push_back({c.name, render(c.check)});
      return ParsedDefinition{std::move(def)};
    }
  }
  return std::string("Expected a CREATE TYPE or CREATE DOMAIN statement.");
}

DeclaredTypeDescriptorDto failure(std::string declared, std::string name, DeclaredTypeStatus status, std::string reason,
                                  std::optional<std::string> definition = std::nullopt) {
  DeclaredTypeDescriptorDto d;
  d.declared_type = std::move(declared);
  d.name = std::move(name);
  d.kind = DeclaredTypeKind::Unknown;
  d.status = status;
  d.editor_tier = TypeEditorTier::ReadOnly;
  d.runtime_transport = TypeRuntimeTransport::Unknown;
  d.reason = std::move(reason);
  d.definition = std::move(definition);
  return d;
}

struct BuiltinRow {
  std::string_view name;
  std::optional<std::string_view> base;
  TypeRuntimeTransport transport;
  TypeEditorTier tier;
  bool outside_strict;
};

std::optional<BuiltinRow> builtin_row(std::string_view n) {
  using T = TypeRuntimeTransport;
  using E = TypeEditorTier;
  for (std::string_view a : {"int", "int2", "int8", "integer", "tinyint", "mediumint", "unsigned big int"})
    if (n == a) return BuiltinRow{"integer", std::nullopt, T::Integer, E::Scalar, true};
  for (std::string_view a : {"real", "double", "float", "double precision"})
    if (n == a) return BuiltinRow{"real", std::nullopt, T::Real, E::Scalar, true};
  for (std::string_view a : {"text", "clob", "nvarchar", "character", "native character"})
    if (n == a) return BuiltinRow{"text", std::nullopt, T::Text, E::Scalar, true};
  if (n == "blob") return BuiltinRow{"blob", std::nullopt, T::Blob, E::Scalar, true};
  if (n == "any") return BuiltinRow{"any", std::nullopt, T::Unknown, E::Scalar, true};
  if (n == "bool") return BuiltinRow{"boolean", "integer", T::Integer, E::Scalar, true};
  if (n == "boolean") return BuiltinRow{"boolean", "integer", T::Integer, E::Scalar, false};
  for (std::string_view a : {"date", "time", "timestamp", "inet", "varchar"})
    if (n == a) return BuiltinRow{a, "text", T::DecodedScalar, E::Scalar, false};
  for (std::string_view a : {"uuid", "numeric"})
    if (n == a) return BuiltinRow{a, "blob", T::DecodedScalar, E::Scalar, false};
  for (std::string_view a : {"bigint", "smallint"})
    if (n == a) return BuiltinRow{a, "integer", T::DecodedScalar, E::Scalar, false};
  if (n == "bytea") return BuiltinRow{"bytea", "blob", T::Blob, E::Scalar, false};
  if (n == "json") return BuiltinRow{"json", "text", T::DecodedScalar, E::Json, false};
  if (n == "jsonb") return BuiltinRow{"jsonb", "blob", T::DecodedScalar, E::Json, false};
  return std::nullopt;
}

DeclaredTypeDescriptorDto primitive(std::string_view name) {
  const BuiltinRow row = *builtin_row(name);
  DeclaredTypeDescriptorDto d;
  d.declared_type = std::string(name);
  d.name = std::string(name);
  d.kind = DeclaredTypeKind::Builtin;
  d.status = DeclaredTypeStatus::Resolved;
  d.editor_tier = row.tier;
  d.runtime_transport = row.transport;
  d.reason = std::nullopt;
  return d;
}

uint32_t descriptor_tree_nodes(const DeclaredTypeDescriptorDto& d, uint32_t counted = 0) {
  uint32_t n = counted + 1;
  if (n > kNodeBudget) return n;
  if (d.element_type) n = descriptor_tree_nodes(**d.element_type, n);
  if (n <= kNodeBudget && d.base_type) n = descriptor_tree_nodes(**d.base_type, n);
  for (const auto* list : {&d.fields, &d.variants})
    for (const DeclaredTypeMemberDto& m : *list)
      if (n <= kNodeBudget) n = descriptor_tree_nodes(*m.type_descriptor, n);
  return n;
}

std::vector<DeclaredTypeParameterDto> size_parameters(const std::string& name, const ast::Type& type) {
  std::vector<DeclaredTypeParameterDto> out;
  if (!type.size) return out;
  if (const auto* one = type.size->get_if<ast::TypeSize::MaxSize>()) {
    out.push_back({name == "varchar" ? "max_length" : "size", render(*one->size)});
  } else if (const auto* two = type.size->get_if<ast::TypeSize::TwoSizes>()) {
    out.push_back({name == "numeric" ? "precision" : "size", render(*two->first)});
    out.push_back({"scale", render(*two->second)});
  }
  return out;
}

// A column of a table that is not STRICT stores its values with the affinity its declared type
// names (the rules of the SQLite file format): this is how a type written by another program, such
// as DECIMAL(10,2), DATETIME or VARCHAR(40), behaves when the dialect's own type of that name is not
// in force. NUMERIC affinity has no primitive of its own and is described as "any", the type whose
// values are kept as given after the column's conversion.
DeclaredTypeDescriptorDto affinity_descriptor(std::string declared, const std::string& name) {
  std::string_view affinity = "any", label = "NUMERIC";
  if (name.find("int") != std::string::npos) affinity = "integer", label = "INTEGER";
  else if (name.find("char") != std::string::npos || name.find("clob") != std::string::npos ||
           name.find("text") != std::string::npos)
    affinity = "text", label = "TEXT";
  else if (name.find("blob") != std::string::npos) affinity = "blob", label = "BLOB";
  else if (name.find("real") != std::string::npos || name.find("floa") != std::string::npos ||
           name.find("doub") != std::string::npos)
    affinity = "real", label = "REAL";
  DeclaredTypeDescriptorDto d = primitive(affinity);
  d.reason = "Outside a STRICT table the declared type " + declared + " gives the column " + std::string(label) +
             " affinity.";
  d.declared_type = std::move(declared);
  return d;
}

bool is_structured_kind(DeclaredTypeKind k) {
  return k == DeclaredTypeKind::Array || k == DeclaredTypeKind::Struct || k == DeclaredTypeKind::Union;
}

}  // namespace

struct TypeCatalog::Entry {
  std::string sql;
  std::variant<ParsedDefinition, std::string> parsed;
};

TypeCatalog::TypeCatalog() = default;
TypeCatalog::~TypeCatalog() = default;
TypeCatalog::TypeCatalog(TypeCatalog&&) noexcept = default;
TypeCatalog& TypeCatalog::operator=(TypeCatalog&&) noexcept = default;

// One resolve call: the node budget, the names on the path from the root and the STRICT flag.
struct Resolver {
  const TypeCatalog& catalog;
  bool strict;
  uint32_t budget = kNodeBudget;
  std::set<std::string> path;

  DeclaredTypeDescriptorDto resolve_type(const ast::Type& type, std::string declared, uint32_t depth) {
    if (budget == 0)
      return failure(std::move(declared), canonical_name(type.name), DeclaredTypeStatus::Unsupported,
                     "The declared type exceeds Vel Dorn's global descriptor-node limit.");
    --budget;
    if (depth > kMaxDepth)
      return failure(std::move(declared), canonical_name(type.name), DeclaredTypeStatus::Unsupported,
                     "The declared type exceeds Vel Dorn's structured type depth limit.");
    if (type.array_dimensions > 0) return array(type, std::move(declared), depth);

    const std::string name = canonical_name(type.name);
    auto params = size_parameters(name, type);
    auto it = catalog.entries_.find(name);
    const TypeCatalog::Entry* entry = it == catalog.entries_.end() ? nullptr : &it->second;
    // Outside STRICT tables a type of the dialect's own that the database does not define is only
    // an affinity for the column: its values are whatever the column's conversion made of them.
    const bool affinity_only = !strict && depth == 0 && !entry;
    if (auto row = builtin_row(name)) {
      // BOOLEAN keeps its 0/1 reading and toggle, exactly as the ordinary-table spelling BOOL does.
      if (affinity_only && name == "boolean") return builtin(*builtin_row("bool"), std::move(declared), std::move(params), entry);
      if (affinity_only && !row->outside_strict) return affinity_descriptor(std::move(declared), name);
      return builtin(*row, std::move(declared), std::move(params), entry);
    }
    if (affinity_only) return affinity_descriptor(std::move(declared), name);
    if (!entry)
      return failure(std::move(declared), name, DeclaredTypeStatus::Unresolved,
                     "The declared type is not a built-in and has no stored CREATE TYPE or CREATE DOMAIN definition.");
    if (catalog.active_ && !catalog.active_->contains(name))
      return failure(std::move(declared), name, DeclaredTypeStatus::Unsupported,
                     "The stored type definition is not active in PRAGMA list_types for this engine connection.",
                     entry->sql);
    if (const auto* error = std::get_if<std::string>(&entry->parsed))
      return failure(std::move(declared), name, DeclaredTypeStatus::Malformed, *error, entry->sql);
    if (path.contains(name))
      return failure(std::move(declared), name, DeclaredTypeStatus::Unsupported, "The declared type definition is recursive.",
                     entry->sql);
    path.insert(name);
    DeclaredTypeDescriptorDto out;
    const auto& def = std::get<ParsedDefinition>(entry->parsed);
    if (const auto* c = std::get_if<CustomScalarDef>(&def)) out = custom_scalar(*c, type, std::move(declared), name, depth);
    else if (const auto* d = std::get_if<DomainDef>(&def)) out = domain(*d, std::move(declared), name, std::move(params), depth);
    else out = composite(std::get<CompositeDef>(def), std::move(declared), name, depth);
    out.definition = entry->sql;
    path.erase(name);
    return out;
  }

  DeclaredTypeDescriptorDto builtin(const BuiltinRow& row, std::string declared,
                                    std::vector<DeclaredTypeParameterDto> params, const TypeCatalog::Entry* entry) {
    DeclaredTypeDescriptorDto d;
    d.declared_type = std::move(declared);
    d.name = std::string(row.name);
    d.kind = DeclaredTypeKind::Builtin;
    d.status = DeclaredTypeStatus::Resolved;
    d.editor_tier = row.tier;
    d.runtime_transport = row.transport;
    d.parameters = std::move(params);
    d.reason = std::nullopt;
    if (row.base) d.base_type = Box<DeclaredTypeDescriptorDto>(primitive(*row.base));
    if (entry) d.definition = entry->sql;
    if (!row.outside_strict && !strict) {
      d.editor_tier = TypeEditorTier::ReadOnly;
      d.reason = "The " + d.name + " type requires a STRICT Vantu table.";
    }
    const uint32_t nodes = descriptor_tree_nodes(d);
    if (budget < nodes - 1) {
      budget = 0;
      d.base_type.reset();
      d.status = DeclaredTypeStatus::Unsupported;
      d.editor_tier = TypeEditorTier::ReadOnly;
      d.reason = "The declared type exceeds Vel Dorn's global descriptor-node limit.";
    } else {
      budget -= nodes - 1;
    }
    return d;
  }

  std::optional<DeclaredTypeDescriptorDto> base_of(const std::string& base, uint32_t depth) {
    if (budget == 0) return std::nullopt;
    return resolve_type(ast::Type{base, std::nullopt, 0}, base, depth + 1);
  }

  DeclaredTypeDescriptorDto custom_scalar(const CustomScalarDef& def, const ast::Type& type, std::string declared,
                                          const std::string& name, uint32_t depth) {
    auto base = base_of(def.base, depth);
    DeclaredTypeDescriptorDto d;
    d.declared_type = std::move(declared);
    d.name = name;
    d.kind = DeclaredTypeKind::CustomScalar;
    d.runtime_transport = TypeRuntimeTransport::DecodedScalar;
    if (base && base->status == DeclaredTypeStatus::Resolved) {
      d.status = DeclaredTypeStatus::Resolved;
      d.editor_tier = strict ? TypeEditorTier::Scalar : TypeEditorTier::ReadOnly;
      d.reason = strict ? std::nullopt : std::optional<std::string>("Custom scalar types require a STRICT Vantu table.");
    } else {
      d.status = DeclaredTypeStatus::Unsupported;
      d.editor_tier = TypeEditorTier::ReadOnly;
      d.reason = base && base->reason ? *base->reason : "The custom scalar base type could not be resolved safely.";
    }
    std::vector<std::string> values;
    if (type.size) {
      if (const auto* one = type.size->get_if<ast::TypeSize::MaxSize>()) values.push_back(render(*one->size));
      if (const auto* two = type.size->get_if<ast::TypeSize::TwoSizes>()) {
        values.push_back(render(*two->first));
        values.push_back(render(*two->second));
      }
    }
    for (size_t i = 0; i < values.size(); ++i)
      d.parameters.push_back(
          {i + 1 < def.params.size() ? def.params[i + 1].name : "parameter_" + std::to_string(i + 1), values[i]});
    if (base) d.base_type = Box<DeclaredTypeDescriptorDto>(std::move(*base));
    return d;
  }

  DeclaredTypeDescriptorDto domain(const DomainDef& def, std::string declared, const std::string& name,
                                   std::vector<DeclaredTypeParameterDto> params, uint32_t depth) {
    auto base = base_of(def.base, depth);
    const bool structured_base = base && is_structured_kind(base->kind);
    const bool usable = base && base->status == DeclaredTypeStatus::Resolved && !structured_base;
    DeclaredTypeDescriptorDto d;
    d.declared_type = std::move(declared);
    d.name = name;
    d.kind = DeclaredTypeKind::Domain;
    d.editor_tier = base ? base->editor_tier : TypeEditorTier::ReadOnly;
    d.runtime_transport = base ? base->runtime_transport : TypeRuntimeTransport::Unknown;
    if (!(strict && usable)) d.editor_tier = TypeEditorTier::ReadOnly;
    d.status = usable ? DeclaredTypeStatus::Resolved : DeclaredTypeStatus::Unsupported;
    if (structured_base) d.reason = "Pinned Vantu 0.7 cannot safely project a domain over ARRAY, STRUCT, or UNION storage.";
    else if (usable) d.reason = strict ? std::nullopt : std::optional<std::string>("Domains require a STRICT Vantu table.");
    else d.reason = base && base->reason ? *base->reason : "The domain base type could not be resolved safely.";
    if (def.not_null) d.constraints.push_back({std::nullopt, "NOT NULL"});
    if (def.default_text) d.constraints.push_back({std::nullopt, "DEFAULT " + *def.default_text});
    for (const auto& c : def.checks) d.constraints.push_back(c);
    d.parameters = std::move(params);
    if (base) d.base_type = Box<DeclaredTypeDescriptorDto>(std::move(*base));
    return d;
  }

  DeclaredTypeDescriptorDto composite(const CompositeDef& def, std::string declared, const std::string& name,
                                      uint32_t depth) {
    std::vector<DeclaredTypeMemberDto> members;
    bool stopped = false;
    bool all_resolved = true;
    for (size_t i = 0; i < def.members.size() && i < kMaxMembers; ++i) {
      if (budget == 0) {
        stopped = true;
        break;
      }
      const ast::TypeField& f = def.members[i];
      auto member = resolve_type(f.field_type, render(f.field_type), depth + 1);
      all_resolved = all_resolved && member.status == DeclaredTypeStatus::Resolved;
      members.push_back({f.name.value, Box<DeclaredTypeDescriptorDto>(std::move(member))});
    }
    DeclaredTypeDescriptorDto d;
    d.declared_type = std::move(declared);
    d.name = name;
    d.kind = def.is_union ? DeclaredTypeKind::Union : DeclaredTypeKind::Struct;
    d.status = DeclaredTypeStatus::Unsupported;
    d.editor_tier = TypeEditorTier::ReadOnly;
    d.runtime_transport = TypeRuntimeTransport::Structured;
    if (!strict) d.reason = std::string(def.is_union ? "UNION" : "STRUCT") + " values require a STRICT Vantu table.";
    else if (stopped) d.reason = "The resolved type graph exceeds Vel Dorn's global limit of 256 descriptor nodes.";
    else if (def.members.size() > kMaxMembers) d.reason = "The type has more than 64 members and is read-only.";
    else if (members.empty() || !all_resolved) d.reason = "One or more member types could not be resolved safely.";
    else {
      // The engine keeps the whole CREATE TYPE statement, member array ranks included, so a
      // recognized definition is decoded member by member.
      d.status = DeclaredTypeStatus::Resolved;
      d.editor_tier = def.is_union ? TypeEditorTier::Union : TypeEditorTier::Struct;
      d.reason = std::nullopt;
    }
    (def.is_union ? d.variants : d.fields) = std::move(members);
    return d;
  }

  DeclaredTypeDescriptorDto array(const ast::Type& type, std::string declared, uint32_t depth) {
    const uint32_t rank = type.array_dimensions;
    const ast::Type element_type{type.name, type.size, 0};
    bool charge_refused = false;
    if (rank <= kMaxRank) {
      if (budget >= rank - 1) {
        budget -= rank - 1;
      } else {
        budget = 0;
        charge_refused = true;
      }
    }
    std::optional<DeclaredTypeDescriptorDto> element;
    if (budget > 0 && !charge_refused) element = resolve_type(element_type, render(element_type), depth + 1);
    const bool resolved = element && element->status == DeclaredTypeStatus::Resolved && element->kind != DeclaredTypeKind::Unknown;
    const bool decodable = resolved && element->kind == DeclaredTypeKind::Builtin &&
                           (element->name == "integer" || element->name == "real" || element->name == "text" ||
                            element->name == "boolean");
    DeclaredTypeDescriptorDto d;
    d.declared_type = std::move(declared);
    d.name = "array";
    d.kind = DeclaredTypeKind::Array;
    d.runtime_transport = TypeRuntimeTransport::Structured;
    d.dimensions = rank;
    if (rank > kMaxRank) d.reason = "The array rank exceeds Vel Dorn's maximum of 8 dimensions.";
    else if (!strict) d.reason = "Typed arrays require a STRICT Vantu table.";
    else if (charge_refused) d.reason = "The resolved type graph exceeds Vel Dorn's global limit of 256 descriptor nodes.";
    else if (!resolved) d.reason = "The array element type could not be resolved safely.";
    else if (!decodable) d.reason = "Pinned Vantu 0.7 does not safely decode this array element type; the array is read-only.";
    else d.reason = std::nullopt;
    const bool ok = rank <= kMaxRank && decodable;
    d.status = ok ? DeclaredTypeStatus::Resolved : DeclaredTypeStatus::Unsupported;
    d.editor_tier = ok && strict ? TypeEditorTier::Array : TypeEditorTier::ReadOnly;
    if (element) d.element_type = Box<DeclaredTypeDescriptorDto>(std::move(*element));
    return d;
  }
};

TypeCatalog TypeCatalog::from_runtime_catalog(const std::vector<StoredTypeDefinition>& definitions,
                                              const std::optional<std::vector<std::string>>& active_names) {
  TypeCatalog catalog;
  for (const StoredTypeDefinition& def : definitions) {
    std::string key = stored_definition_identity(def.sql).value_or(canonical_name(cut_before_paren(def.name)));
    catalog.entries_.insert_or_assign(std::move(key), Entry{def.sql, parse_stored_definition(def.sql)});
  }
  if (!active_names) return catalog;
  catalog.active_.emplace();
  for (const std::string& reported : *active_names) {
    const std::string c = canonical_name(reported);
    std::optional<std::string> match;
    if (catalog.entries_.contains(c)) {
      match = c;
    } else {
      for (const auto& [k, entry] : catalog.entries_)
        if (c.size() > k.size() && c.starts_with(k) && c[k.size()] == '(' && (!match || k.size() > match->size())) match = k;
    }
    catalog.active_->insert(match.value_or(canonical_name(cut_before_paren(reported))));
  }
  return catalog;
}

DeclaredTypeDescriptorDto TypeCatalog::resolve(std::string_view declared_type, bool strict) const {
  const std::string trimmed(sessions::trim_unicode(declared_type));
  if (trimmed.empty()) return failure("", "", DeclaredTypeStatus::Unresolved, "This column has no declared type.");
  FirstCommand fc = first_command("CREATE TABLE __vel_dorn_type_probe(value " + trimmed + ") STRICT", false);
  if (fc.error) return failure(trimmed, "", DeclaredTypeStatus::Malformed, *fc.error);
  const ast::Stmt* st = statement_of(fc.cmd);
  const auto* create = st ? st->get_if<ast::Stmt::CreateTable>() : nullptr;
  if (fc.cmd && !create)
    return failure(trimmed, "", DeclaredTypeStatus::Malformed, "The declared type probe did not produce a table definition.");
  const auto* body = create ? create->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>() : nullptr;
  if (create && !body)
    return failure(trimmed, "", DeclaredTypeStatus::Malformed, "The declared type probe did not produce a table definition.");
  if (!body || body->columns.empty() || !body->columns.front().col_type)
    return failure(trimmed, "", DeclaredTypeStatus::Malformed, "The declared type is empty.");
  Resolver resolver{*this, strict, kNodeBudget, {}};
  return resolver.resolve_type(*body->columns.front().col_type, trimmed, 0);
}

bool is_builtin_vantu_type(std::string_view type) {
  std::string name = sessions::ascii_lower(sessions::trim_unicode(cut_before_paren(type)));
  for (std::string_view b : {"date", "time", "uuid", "inet", "json", "bytea", "jsonb", "bigint", "boolean", "varchar",
                             "numeric", "smallint", "timestamp"})
    if (name == b) return true;
  return false;
}

std::string canonical_name(std::string_view text) {
  std::string out;
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view tail = text.substr(i);
    const std::string_view trimmed = sessions::trim_unicode(tail);
    const size_t lead = trimmed.empty() ? tail.size() : static_cast<size_t>(trimmed.data() - tail.data());
    if (lead > 0) {
      pending_space = !out.empty();
      i += lead;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    out.append(text.substr(i, len));
    i += len;
  }
  return sessions::ascii_lower(out);
}

bool is_strict_table_sql(const std::optional<std::string>& sql) {
  if (!sql) return false;
  FirstCommand fc = first_command(*sql, false);
  const ast::Stmt* st = statement_of(fc.cmd);
  const auto* create = st ? st->get_if<ast::Stmt::CreateTable>() : nullptr;
  const auto* body = create ? create->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>() : nullptr;
  return body && body->options.strict_text.has_value();
}

std::unordered_map<std::string, DeclaredColumnMetadata> declared_column_metadata(const std::optional<std::string>& sql) {
  std::unordered_map<std::string, DeclaredColumnMetadata> out;
  if (!sql) return out;
  FirstCommand fc = first_command(*sql, true);
  if (fc.error || fc.more) return out;
  const ast::Stmt* st = statement_of(fc.cmd);
  const auto* create = st ? st->get_if<ast::Stmt::CreateTable>() : nullptr;
  const auto* body = create ? create->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>() : nullptr;
  if (!body) return out;
  for (const ast::ColumnDefinition& col : body->columns) {
    DeclaredColumnMetadata facts;
    if (col.col_type) {
      facts.declared_type = render(*col.col_type);
      facts.array_dimensions = col.col_type->array_dimensions;
    }
    for (const auto& named : col.constraints) {
      const auto* generated = named.constraint.get_if<ast::ColumnConstraint::Generated>();
      if (!generated) continue;
      std::string text = render(generated->expr);
      size_t chars = 0, cut = text.size();
      for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == kGenerationExpressionChars) {
          cut = i;
          break;
        }
        ++chars;
      }
      facts.generation_expression_truncated = cut < text.size();
      text.resize(cut);
      facts.generation_expression = std::move(text);
      facts.generation_kind = generated->typ == ast::GeneratedColumnType::Stored ? GeneratedColumnKind::Stored
                                                                                 : GeneratedColumnKind::Virtual;
      break;
    }
    out.insert_or_assign(col.col_name.value, std::move(facts));
  }
  return out;
}

TableTypeCapabilitiesDto table_type_capabilities_for_engine(bool strict, std::string_view engine_version) {
  const bool matches = engine_version == kPinnedEngineSignal;
  TableTypeCapabilitiesDto caps;
  caps.engine_version = std::string(matches ? kPinnedEngineRelease : engine_version);
  caps.custom_types_enabled = true;
  const TypeCapabilityStateDto mismatch{
      TypeCapabilityState::VersionMismatch,
      "Vel Dorn's typed transport is pinned to Vantu " + std::string(kPinnedEngineRelease) + " (runtime signal " +
          std::string(kPinnedEngineSignal) + "), but the runtime reports " + std::string(engine_version) + "."};
  TypeCapabilityStateDto arrays = mismatch;
  TypeCapabilityStateDto composite = mismatch;
  if (matches) {
    arrays = strict ? TypeCapabilityStateDto{TypeCapabilityState::Supported, std::nullopt}
                    : TypeCapabilityStateDto{TypeCapabilityState::RequiresStrict, "Structured Vantu types require a STRICT table."};
    composite = {TypeCapabilityState::Unsupported,
                 "Pinned Vantu 0.7 does not preserve STRUCT/UNION member array ranks in its persisted catalog; safe "
                 "projection and mutation are unavailable after reopen."};
  }
  caps.arrays = StructuredTypeCapabilityDto{arrays, arrays, 8, 256};
  caps.structs = StructuredTypeCapabilityDto{composite, composite, 8, 256};
  caps.unions = caps.structs;
  return caps;
}

}  // namespace veldorn::browsing

// Decision-support queries on an order-processing schema (region, nation, supplier, customer, part,
// orders, lineitem; dates as ISO text), the engine and libsqlite3 side by side in one process.
// Both sides get the same deterministic data and the indexes a user would create: the primary keys,
// lineitem(l_orderkey, l_linenumber), l_partkey, l_suppkey, l_shipdate, o_custkey, o_orderdate,
// c_nationkey and s_nationkey. No ANALYZE unless asked. The rows are made once; each side is then loaded
// alone (the schema and every row by prepared one-row INSERTs, in one transaction), and the CPU and wall
// time of that one load are printed as the first row. Each query runs on both sides, alternating,
// over several repetitions; the median CPU and wall time of each side and the ratios ours /
// libsqlite3 (of the medians, with the lowest and highest ratio of one repetition) are printed. Both sides must return the same rows: their count and an order-insensitive checksum of
// every value (reals by their 40 leading mantissa bits, since the engines may add them in different
// orders; where only the checksums differ, the sorted rows are compared with reals to a relative
// 1e-9), and in the same order where the query orders them totally. A mismatch is an error and the
// program exits with status 1.
//
// Usage: tpch_bench [--scale S] [--reps R] [--only TEXT] [--plans] [--analyze]
//   --scale 0.01 (the default) makes about 60,000 lineitem rows, 0.1 about 600,000;
//   --only runs the queries whose name holds TEXT; --plans prints EXPLAIN QUERY PLAN of both sides;
//   --analyze runs ANALYZE on both sides before the queries.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "two_sides.hpp"

namespace {

using namespace vantu;

using bench::die;
using bench::kPragmas;
using bench::Param;
using Outcome = bench::Checksum;

// One side of the comparison. `texts`, when given, receives every row's values as hashed.
class Side {
 public:
  explicit Side(std::unique_ptr<bench::Side> impl) : impl_(std::move(impl)) {}
  Outcome run(const std::string& sql, const std::vector<Param>& params = {},
              std::vector<std::vector<std::string>>* texts = nullptr) {
    Outcome out;
    impl_->run(sql, params, out, bench::Reals::Mantissa40, texts);
    return out;
  }

 private:
  std::unique_ptr<bench::Side> impl_;
};

// ---- The data ----

// Days since 1970-01-01 to an ISO date.
std::string iso_date(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

constexpr int64_t kStartDay = 8035;             // 1992-01-01
constexpr int64_t kOrderDays = 2405;            // order dates up to 1998-08-02
constexpr int64_t kCurrentDay = 9298;           // 1995-06-17: shipped before it means returned or not

const char* const kRegions[] = {"AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"};
struct NationDef {
  const char* name;
  int region;
};
const NationDef kNations[] = {
    {"ALGERIA", 0},    {"ARGENTINA", 1}, {"BRAZIL", 1},         {"CANADA", 1},   {"EGYPT", 4},
    {"ETHIOPIA", 0},   {"FRANCE", 3},    {"GERMANY", 3},        {"INDIA", 2},    {"INDONESIA", 2},
    {"IRAN", 4},       {"IRAQ", 4},      {"JAPAN", 2},          {"JORDAN", 4},   {"KENYA", 0},
    {"MOROCCO", 0},    {"MOZAMBIQUE", 0}, {"PERU", 1},          {"CHINA", 2},    {"ROMANIA", 3},
    {"SAUDI ARABIA", 4}, {"VIETNAM", 2}, {"RUSSIA", 3},         {"UNITED KINGDOM", 3}, {"UNITED STATES", 1}};
const char* const kColors[] = {"almond", "antique", "aquamarine", "azure", "beige", "bisque", "black", "blanched",
                               "blue", "blush", "brown", "burlywood", "chartreuse", "chiffon", "chocolate", "coral",
                               "cornflower", "cream", "cyan", "dark", "deep", "dim", "dodger", "drab", "firebrick",
                               "floral", "forest", "frosted", "gainsboro", "ghost", "goldenrod", "green", "grey",
                               "honeydew", "hot", "indian", "ivory", "khaki", "lace", "lavender", "lawn", "lemon",
                               "light", "lime", "linen", "magenta", "maroon", "medium", "metallic", "midnight",
                               "mint", "misty", "moccasin", "navajo", "navy", "olive", "orange", "orchid", "pale",
                               "papaya", "peach", "peru", "pink", "plum", "powder", "puff", "purple", "red", "rose",
                               "rosy", "royal", "saddle", "salmon", "sandy", "seashell", "sienna", "sky", "slate",
                               "smoke", "snow", "spring", "steel", "tan", "thistle", "tomato", "turquoise", "violet",
                               "wheat", "white", "yellow"};
const char* const kTypes1[] = {"STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"};
const char* const kTypes2[] = {"ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED"};
const char* const kTypes3[] = {"TIN", "NICKEL", "BRASS", "STEEL", "COPPER"};
const char* const kContainers1[] = {"SM", "LG", "MED", "JUMBO", "WRAP"};
const char* const kContainers2[] = {"CASE", "BOX", "BAG", "JAR", "PKG", "PACK", "CAN", "DRUM"};
const char* const kSegments[] = {"AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"};
const char* const kPriorities[] = {"1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"};
const char* const kInstructions[] = {"DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"};
const char* const kModes[] = {"REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"};
const char* const kWords[] = {"furiously", "special", "requests", "packages", "quickly", "final", "deposits",
                              "ironic", "accounts", "carefully", "blithely", "pending", "regular", "express",
                              "slyly", "bold", "theodolites", "instructions", "foxes", "Customer", "Complaints",
                              "unusual", "even", "asymptotes", "pinto", "beans", "dependencies"};

template <size_t N>
const char* pick(std::mt19937_64& rng, const char* const (&list)[N]) {
  return list[rng() % N];
}

int64_t uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
}

double money(std::mt19937_64& rng, int64_t lo_cents, int64_t hi_cents) {
  return static_cast<double>(uniform(rng, lo_cents, hi_cents)) / 100.0;
}

std::string comment(std::mt19937_64& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += pick(rng, kWords);
  }
  return s;
}

std::string phone(std::mt19937_64& rng, int64_t nation) {
  return fmt::format("{}-{}-{}-{}", nation + 10, uniform(rng, 100, 999), uniform(rng, 100, 999),
                     uniform(rng, 1000, 9999));
}

const char* const kSchema[] = {
    "CREATE TABLE region(r_regionkey INTEGER PRIMARY KEY, r_name TEXT, r_comment TEXT)",
    "CREATE TABLE nation(n_nationkey INTEGER PRIMARY KEY, n_name TEXT, n_regionkey INTEGER, n_comment TEXT)",
    "CREATE TABLE supplier(s_suppkey INTEGER PRIMARY KEY, s_name TEXT, s_address TEXT, s_nationkey INTEGER, "
    "s_phone TEXT, s_acctbal REAL, s_comment TEXT)",
    "CREATE TABLE customer(c_custkey INTEGER PRIMARY KEY, c_name TEXT, c_address TEXT, c_nationkey INTEGER, "
    "c_phone TEXT, c_acctbal REAL, c_mktsegment TEXT, c_comment TEXT)",
    "CREATE TABLE part(p_partkey INTEGER PRIMARY KEY, p_name TEXT, p_mfgr TEXT, p_brand TEXT, p_type TEXT, "
    "p_size INTEGER, p_container TEXT, p_retailprice REAL, p_comment TEXT)",
    "CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER, o_orderstatus TEXT, o_totalprice REAL, "
    "o_orderdate TEXT, o_orderpriority TEXT, o_clerk TEXT, o_shippriority INTEGER, o_comment TEXT)",
    "CREATE TABLE lineitem(l_orderkey INTEGER, l_partkey INTEGER, l_suppkey INTEGER, l_linenumber INTEGER, "
    "l_quantity REAL, l_extendedprice REAL, l_discount REAL, l_tax REAL, l_returnflag TEXT, l_linestatus TEXT, "
    "l_shipdate TEXT, l_commitdate TEXT, l_receiptdate TEXT, l_shipinstruct TEXT, l_shipmode TEXT, l_comment TEXT)",
    "CREATE UNIQUE INDEX lineitem_pk ON lineitem(l_orderkey, l_linenumber)",
    "CREATE INDEX lineitem_partkey ON lineitem(l_partkey)",
    "CREATE INDEX lineitem_suppkey ON lineitem(l_suppkey)",
    "CREATE INDEX lineitem_shipdate ON lineitem(l_shipdate)",
    "CREATE INDEX orders_custkey ON orders(o_custkey)",
    "CREATE INDEX orders_orderdate ON orders(o_orderdate)",
    "CREATE INDEX customer_nationkey ON customer(c_nationkey)",
    "CREATE INDEX supplier_nationkey ON supplier(s_nationkey)",
};

// One INSERT of the load: its statement (one of kInserts) and its values.
struct Insert {
  const std::string* sql;
  std::vector<Param> row;
};

const std::string kInserts[] = {
    "INSERT INTO region VALUES (?, ?, ?)",
    "INSERT INTO nation VALUES (?, ?, ?, ?)",
    "INSERT INTO supplier VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO customer VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO part VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO lineitem VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO orders VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
};
enum Table { kRegion, kNation, kSupplier, kCustomer, kPart, kLineitem, kOrders };

// The rows of every table in the order they are inserted: scale 1 would be 6,000,000 lineitem rows.
// They are made once, before either side is loaded, so that each side's load is timed alone.
std::vector<Insert> generate(double scale) {
  const int64_t suppliers = std::max<int64_t>(10, int64_t(10'000 * scale));
  const int64_t customers = std::max<int64_t>(150, int64_t(150'000 * scale));
  const int64_t parts = std::max<int64_t>(200, int64_t(200'000 * scale));
  const int64_t orders = std::max<int64_t>(1500, int64_t(1'500'000 * scale));
  std::vector<Insert> out;
  out.reserve(size_t(5 + 25 + suppliers + customers + parts + orders * 5));
  auto insert = [&](Table table, std::vector<Param> row) { out.push_back({&kInserts[table], std::move(row)}); };
  std::mt19937_64 rng(20260101);
  for (int64_t r = 0; r < 5; ++r)
    insert(kRegion, {r, std::string(kRegions[r]), comment(rng, 6)});
  for (int64_t n = 0; n < 25; ++n)
    insert(kNation, {n, std::string(kNations[n].name), int64_t(kNations[n].region), comment(rng, 8)});
  for (int64_t k = 1; k <= suppliers; ++k) {
    const int64_t nation = uniform(rng, 0, 24);
    std::string note = comment(rng, 6);
    if (k % 97 == 0) note += " Customer Complaints";
    insert(kSupplier, {k, fmt::format("Supplier#{:09}", k), comment(rng, 2), nation, phone(rng, nation),
                       money(rng, -99999, 999999), note});
  }
  for (int64_t k = 1; k <= customers; ++k) {
    const int64_t nation = uniform(rng, 0, 24);
    insert(kCustomer, {k, fmt::format("Customer#{:09}", k), comment(rng, 2), nation, phone(rng, nation),
                       money(rng, -99999, 999999), std::string(pick(rng, kSegments)), comment(rng, 8)});
  }
  std::vector<double> retail(size_t(parts) + 1);
  for (int64_t k = 1; k <= parts; ++k) {
    std::string name;
    for (int i = 0; i < 5; ++i) name += (i ? " " : "") + std::string(pick(rng, kColors));
    const int64_t mfgr = uniform(rng, 1, 5);
    retail[size_t(k)] = static_cast<double>(90000 + (k / 10) % 20001 + 100 * (k % 1000)) / 100.0;
    insert(kPart,
           {k, name, fmt::format("Manufacturer#{}", mfgr), fmt::format("Brand#{}{}", mfgr, uniform(rng, 1, 5)),
            fmt::format("{} {} {}", pick(rng, kTypes1), pick(rng, kTypes2), pick(rng, kTypes3)), uniform(rng, 1, 50),
            fmt::format("{} {}", pick(rng, kContainers1), pick(rng, kContainers2)), retail[size_t(k)],
            comment(rng, 4)});
  }
  for (int64_t o = 1; o <= orders; ++o) {
    // A third of the customers never order.
    int64_t cust = uniform(rng, 1, customers);
    while (cust % 3 == 0) cust = uniform(rng, 1, customers);
    const int64_t day = kStartDay + uniform(rng, 0, kOrderDays - 151);
    const int64_t lines = uniform(rng, 1, 7);
    double total = 0;
    int shipped = 0;
    for (int64_t l = 1; l <= lines; ++l) {
      const int64_t part = uniform(rng, 1, parts);
      const int64_t supp = (part + (l - 1) * (suppliers / 4 + (part - 1) / suppliers)) % suppliers + 1;
      const int64_t qty = uniform(rng, 1, 50);
      const double price = static_cast<double>(qty) * retail[size_t(part)];
      const double discount = static_cast<double>(uniform(rng, 0, 10)) / 100.0;
      const double tax = static_cast<double>(uniform(rng, 0, 8)) / 100.0;
      const int64_t ship = day + uniform(rng, 1, 121), commit = day + uniform(rng, 30, 90);
      const int64_t receipt = ship + uniform(rng, 1, 30);
      const char* flag = receipt <= kCurrentDay ? (rng() % 2 ? "R" : "A") : "N";
      const char* status = ship > kCurrentDay ? "O" : "F";
      shipped += ship > kCurrentDay ? 0 : 1;
      total += price * (1 + tax) * (1 - discount);
      insert(kLineitem,
             {o, part, supp, l, double(qty), price, discount, tax, std::string(flag), std::string(status),
              iso_date(ship), iso_date(commit), iso_date(receipt), std::string(pick(rng, kInstructions)),
              std::string(pick(rng, kModes)), comment(rng, 3)});
    }
    std::string note = comment(rng, 6);
    if (o % 53 == 0) note = "special " + note + " requests";
    insert(kOrders,
           {o, cust, std::string(shipped == lines ? "F" : shipped == 0 ? "O" : "P"), std::round(total * 100) / 100,
            iso_date(day), std::string(pick(rng, kPriorities)), fmt::format("Clerk#{:09}", uniform(rng, 1, 1000)),
            int64_t(0), note});
  }
  return out;
}

// Makes the schema and inserts the rows in one transaction.
void load(Side& side, const std::vector<Insert>& inserts) {
  for (const char* sql : kSchema) side.run(sql);
  side.run("BEGIN");
  for (const Insert& i : inserts) side.run(*i.sql, i.row);
  side.run("COMMIT");
}

// ---- The queries ----

struct Query {
  const char* name;
  const char* sql;
  // Whether the ORDER BY orders the rows totally, so that both sides must return them in one order.
  bool ordered = false;
};

const Query kQueries[] = {
    {"Q1 pricing summary",
     "SELECT l_returnflag, l_linestatus, sum(l_quantity), sum(l_extendedprice), "
     "sum(l_extendedprice * (1 - l_discount)), sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)), "
     "avg(l_quantity), avg(l_extendedprice), avg(l_discount), count(*) FROM lineitem "
     "WHERE l_shipdate <= '1998-09-02' GROUP BY l_returnflag, l_linestatus ORDER BY l_returnflag, l_linestatus", true},
    {"Q3 shipping priority",
     "SELECT l_orderkey, sum(l_extendedprice * (1 - l_discount)) AS revenue, o_orderdate, o_shippriority "
     "FROM customer, orders, lineitem WHERE c_mktsegment = 'BUILDING' AND c_custkey = o_custkey "
     "AND l_orderkey = o_orderkey AND o_orderdate < '1995-03-15' AND l_shipdate > '1995-03-15' "
     "GROUP BY l_orderkey, o_orderdate, o_shippriority ORDER BY revenue DESC, o_orderdate, l_orderkey LIMIT 10", true},
    {"Q4 order priority (EXISTS)",
     "SELECT o_orderpriority, count(*) FROM orders WHERE o_orderdate >= '1993-07-01' AND o_orderdate < '1993-10-01' "
     "AND EXISTS (SELECT * FROM lineitem WHERE l_orderkey = o_orderkey AND l_commitdate < l_receiptdate) "
     "GROUP BY o_orderpriority ORDER BY o_orderpriority", true},
    {"Q5 local supplier volume",
     "SELECT n_name, sum(l_extendedprice * (1 - l_discount)) AS revenue "
     "FROM customer, orders, lineitem, supplier, nation, region WHERE c_custkey = o_custkey "
     "AND l_orderkey = o_orderkey AND l_suppkey = s_suppkey AND c_nationkey = s_nationkey "
     "AND s_nationkey = n_nationkey AND n_regionkey = r_regionkey AND r_name = 'ASIA' "
     "AND o_orderdate >= '1994-01-01' AND o_orderdate < '1995-01-01' GROUP BY n_name ORDER BY revenue DESC"},
    {"Q6 forecast revenue change",
     "SELECT sum(l_extendedprice * l_discount) FROM lineitem WHERE l_shipdate >= '1994-01-01' "
     "AND l_shipdate < '1995-01-01' AND l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24"},
    {"Q7 volume shipping",
     "SELECT n1.n_name AS supp_nation, n2.n_name AS cust_nation, substr(l_shipdate, 1, 4) AS l_year, "
     "sum(l_extendedprice * (1 - l_discount)) FROM supplier, lineitem, orders, customer, nation n1, nation n2 "
     "WHERE s_suppkey = l_suppkey AND o_orderkey = l_orderkey AND c_custkey = o_custkey "
     "AND s_nationkey = n1.n_nationkey AND c_nationkey = n2.n_nationkey "
     "AND ((n1.n_name = 'FRANCE' AND n2.n_name = 'GERMANY') OR (n1.n_name = 'GERMANY' AND n2.n_name = 'FRANCE')) "
     "AND l_shipdate BETWEEN '1995-01-01' AND '1996-12-31' GROUP BY 1, 2, 3 ORDER BY 1, 2, 3", true},
    {"Q8 national market share",
     "SELECT substr(o_orderdate, 1, 4) AS o_year, "
     "sum(CASE WHEN n2.n_name = 'BRAZIL' THEN l_extendedprice * (1 - l_discount) ELSE 0 END) / "
     "sum(l_extendedprice * (1 - l_discount)) FROM part, supplier, lineitem, orders, customer, nation n1, "
     "nation n2, region WHERE p_partkey = l_partkey AND s_suppkey = l_suppkey AND l_orderkey = o_orderkey "
     "AND o_custkey = c_custkey AND c_nationkey = n1.n_nationkey AND n1.n_regionkey = r_regionkey "
     "AND r_name = 'AMERICA' AND s_nationkey = n2.n_nationkey AND o_orderdate BETWEEN '1995-01-01' AND '1996-12-31' "
     "AND p_type = 'ECONOMY ANODIZED STEEL' GROUP BY 1 ORDER BY 1", true},
    {"Q9 product type profit (LIKE)",
     "SELECT n_name, substr(o_orderdate, 1, 4) AS o_year, sum(l_extendedprice * (1 - l_discount) - l_quantity * 0.5) "
     "FROM part, supplier, lineitem, orders, nation WHERE s_suppkey = l_suppkey AND p_partkey = l_partkey "
     "AND o_orderkey = l_orderkey AND s_nationkey = n_nationkey AND p_name LIKE '%green%' "
     "GROUP BY 1, 2 ORDER BY 1, 2 DESC", true},
    {"Q10 returned items",
     "SELECT c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) AS revenue, c_acctbal, n_name, c_phone "
     "FROM customer, orders, lineitem, nation WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey "
     "AND o_orderdate >= '1993-10-01' AND o_orderdate < '1994-01-01' AND l_returnflag = 'R' "
     "AND c_nationkey = n_nationkey GROUP BY c_custkey, c_name, c_acctbal, c_phone, n_name "
     "ORDER BY revenue DESC, c_custkey LIMIT 20", true},
    {"Q12 shipping modes (IN list)",
     "SELECT l_shipmode, sum(CASE WHEN o_orderpriority IN ('1-URGENT', '2-HIGH') THEN 1 ELSE 0 END), "
     "sum(CASE WHEN o_orderpriority NOT IN ('1-URGENT', '2-HIGH') THEN 1 ELSE 0 END) FROM orders, lineitem "
     "WHERE o_orderkey = l_orderkey AND l_shipmode IN ('MAIL', 'SHIP') AND l_commitdate < l_receiptdate "
     "AND l_shipdate < l_commitdate AND l_receiptdate >= '1994-01-01' AND l_receiptdate < '1995-01-01' "
     "GROUP BY l_shipmode ORDER BY l_shipmode", true},
    {"Q13 customer distribution (LEFT JOIN)",
     "SELECT c_count, count(*) AS custdist FROM (SELECT c_custkey, count(o_orderkey) AS c_count "
     "FROM customer LEFT OUTER JOIN orders ON c_custkey = o_custkey AND o_comment NOT LIKE '%special%requests%' "
     "GROUP BY c_custkey) GROUP BY c_count ORDER BY custdist DESC, c_count DESC", true},
    {"Q14 promotion effect",
     "SELECT 100.00 * sum(CASE WHEN p_type LIKE 'PROMO%' THEN l_extendedprice * (1 - l_discount) ELSE 0 END) / "
     "sum(l_extendedprice * (1 - l_discount)) FROM lineitem, part WHERE l_partkey = p_partkey "
     "AND l_shipdate >= '1995-09-01' AND l_shipdate < '1995-10-01'"},
    {"Q15 top supplier (CTE, scalar subquery)",
     "WITH revenue AS (SELECT l_suppkey AS supplier_no, sum(l_extendedprice * (1 - l_discount)) AS total "
     "FROM lineitem WHERE l_shipdate >= '1996-01-01' AND l_shipdate < '1996-04-01' GROUP BY l_suppkey) "
     "SELECT s_suppkey, s_name, s_phone, total FROM supplier, revenue WHERE s_suppkey = supplier_no "
     "AND total = (SELECT max(total) FROM revenue) ORDER BY s_suppkey", true},
    {"Q17 small-quantity revenue (correlated)",
     "SELECT sum(l_extendedprice) / 7.0 FROM lineitem, part WHERE p_partkey = l_partkey AND p_brand = 'Brand#23' "
     "AND p_container = 'MED BOX' AND l_quantity < (SELECT 0.2 * avg(l_quantity) FROM lineitem WHERE l_partkey = p_partkey)"},
    {"Q18 large volume customer (IN + HAVING)",
     "SELECT c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity) FROM customer, orders, lineitem "
     "WHERE o_orderkey IN (SELECT l_orderkey FROM lineitem GROUP BY l_orderkey HAVING sum(l_quantity) > 250) "
     "AND c_custkey = o_custkey AND o_orderkey = l_orderkey "
     "GROUP BY c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice ORDER BY o_totalprice DESC, o_orderdate, "
     "o_orderkey LIMIT 100", true},
    {"Q19 discounted revenue (OR of ANDs)",
     "SELECT sum(l_extendedprice * (1 - l_discount)) FROM lineitem, part WHERE p_partkey = l_partkey AND ("
     "(p_brand = 'Brand#12' AND p_container IN ('SM CASE', 'SM BOX', 'SM PACK', 'SM PKG') AND l_quantity BETWEEN 1 AND 11 "
     "AND p_size BETWEEN 1 AND 5 AND l_shipmode IN ('AIR', 'REG AIR') AND l_shipinstruct = 'DELIVER IN PERSON') OR "
     "(p_brand = 'Brand#23' AND p_container IN ('MED BAG', 'MED BOX', 'MED PKG', 'MED PACK') AND l_quantity BETWEEN 10 "
     "AND 20 AND p_size BETWEEN 1 AND 10 AND l_shipmode IN ('AIR', 'REG AIR') AND l_shipinstruct = 'DELIVER IN PERSON') OR "
     "(p_brand = 'Brand#34' AND p_container IN ('LG CASE', 'LG BOX', 'LG PACK', 'LG PKG') AND l_quantity BETWEEN 20 "
     "AND 30 AND p_size BETWEEN 1 AND 15 AND l_shipmode IN ('AIR', 'REG AIR') AND l_shipinstruct = 'DELIVER IN PERSON'))"},
    {"Q20 potential promotion (nested IN)",
     "SELECT s_name, s_address FROM supplier, nation WHERE s_suppkey IN (SELECT l_suppkey FROM lineitem "
     "WHERE l_partkey IN (SELECT p_partkey FROM part WHERE p_name LIKE 'forest%') AND l_shipdate >= '1994-01-01' "
     "AND l_shipdate < '1995-01-01') AND s_nationkey = n_nationkey AND n_name = 'CANADA' ORDER BY s_name", true},
    {"Q21 suppliers who kept orders waiting",
     "SELECT s_name, count(*) AS numwait FROM supplier, lineitem l1, orders, nation WHERE s_suppkey = l1.l_suppkey "
     "AND o_orderkey = l1.l_orderkey AND o_orderstatus = 'F' AND l1.l_receiptdate > l1.l_commitdate "
     "AND EXISTS (SELECT * FROM lineitem l2 WHERE l2.l_orderkey = l1.l_orderkey AND l2.l_suppkey <> l1.l_suppkey) "
     "AND NOT EXISTS (SELECT * FROM lineitem l3 WHERE l3.l_orderkey = l1.l_orderkey AND l3.l_suppkey <> l1.l_suppkey "
     "AND l3.l_receiptdate > l3.l_commitdate) AND s_nationkey = n_nationkey AND n_name = 'SAUDI ARABIA' "
     "GROUP BY s_name ORDER BY numwait DESC, s_name LIMIT 100", true},
    {"Q22 global sales opportunity (NOT EXISTS)",
     "SELECT cntrycode, count(*), sum(c_acctbal) FROM (SELECT substr(c_phone, 1, 2) AS cntrycode, c_acctbal "
     "FROM customer WHERE substr(c_phone, 1, 2) IN ('13', '31', '23', '29', '30', '18', '17') "
     "AND c_acctbal > (SELECT avg(c_acctbal) FROM customer WHERE c_acctbal > 0.00 "
     "AND substr(c_phone, 1, 2) IN ('13', '31', '23', '29', '30', '18', '17')) "
     "AND NOT EXISTS (SELECT * FROM orders WHERE o_custkey = c_custkey)) GROUP BY cntrycode ORDER BY cntrycode", true},
};

// EXPLAIN QUERY PLAN rows (id, parent, -, detail) drawn as an indented tree.
void print_plan(Side& side, const char* tag, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  side.run("EXPLAIN QUERY PLAN " + sql, {}, &rows);
  std::map<std::string, int> depth{{"0", 0}};
  fmt::print("  {}:\n", tag);
  for (const auto& r : rows) {
    if (r.size() < 4) continue;
    const int d = depth.count(r[1]) ? depth[r[1]] + 1 : 1;
    depth[r[0]] = d;
    fmt::print("    {:{}}{}\n", "", 2 * (d - 1), r[3]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Which libsqlite3 ran: the same binary runs against more than one (LD_LIBRARY_PATH).
  fmt::print("libsqlite3 {}\n", sqlite3_libversion());
  std::fflush(stdout);
  bench::program_name = "tpch_bench";
  double scale = 0.01;
  size_t reps = 3;
  bool plans = false, analyze = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--scale") scale = std::stod(value());
    else if (a == "--reps") reps = std::max<size_t>(1, std::stoul(value()));
    else if (a == "--only") only = value();
    else if (a == "--plans") plans = true;
    else if (a == "--analyze") analyze = true;
    else die("unknown option " + a);
  }
  // A folder of this name can only be left by a process that has ended (and had this pid).
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tpch_bench_{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::unique_ptr<Side> sides[2];
  sides[0] = std::make_unique<Side>(std::make_unique<bench::SqliteSide>((dir / "lite.db").string()));
  sides[1] = std::make_unique<Side>(std::make_unique<bench::OurSide>((dir / "ours.db").string()));
  for (auto& s : sides)
    for (const char* p : kPragmas) s->run(p);
  // Each side is loaded alone, libsqlite3 first, once: the load's row reports that one run of each.
  bench::Timing loaded[2];
  {
    const std::vector<Insert> inserts = generate(scale);
    for (int s : {0, 1}) loaded[s] = bench::timed([&] { load(*sides[s], inserts); });
    std::vector<std::vector<std::string>> count;
    sides[0]->run("SELECT count(*) FROM lineitem", {}, &count);
    fmt::print("scale {} ({} lineitem rows), {}, median CPU and wall time of {} repetitions, alternating sides\n",
               scale, count.at(0).at(0), analyze ? "after ANALYZE" : "no ANALYZE", reps);
    fmt::print("{:<44} {:>9} {:>9} {:>17} {:>9} {:>9} {:>17} {:>7}\n", "query", "lite cpu", "ours cpu", "cpu ratio",
               "lite wall", "ours wall", "wall ratio", "rows");
    const std::vector<double> cpu[2] = {{loaded[0].cpu_ms}, {loaded[1].cpu_ms}};
    const std::vector<double> wall[2] = {{loaded[0].wall_ms}, {loaded[1].wall_ms}};
    fmt::print("{:<44} {:>9.1f} {:>9.1f} {:>17} {:>9.1f} {:>9.1f} {:>17} {:>7}\n", "load (7 tables, 8 indexes, one transaction)",
               cpu[0][0], cpu[1][0], bench::ratio_text(cpu[1], cpu[0]), wall[0][0], wall[1][0],
               bench::ratio_text(wall[1], wall[0]), inserts.size());
    std::fflush(stdout);
  }
  if (analyze)
    for (auto& s : sides) s->run("ANALYZE");
  int mismatches = 0;
  for (const Query& q : kQueries) {
    const std::string name = q.name;
    if (!only.empty() && name.find(only) == std::string::npos) continue;
    std::vector<double> cpu[2], wall[2];
    Outcome got[2];
    for (size_t r = 0; r < reps; ++r) {
      for (int s : {r % 2 ? 1 : 0, r % 2 ? 0 : 1}) {
        const bench::Timing t = bench::timed([&] { got[s] = sides[s]->run(q.sql); });
        cpu[s].push_back(t.cpu_ms);
        wall[s].push_back(t.wall_ms);
      }
    }
    bool same = got[0].same(got[1], q.ordered);
    if (!same && got[0].rows == got[1].rows) {
      // Reals a few units apart in their last bits may still fall on both sides of a hashing step:
      // the rows (sorted, unless the query orders them totally) are compared value by value, reals
      // to a relative 1e-9.
      std::vector<std::vector<std::string>> rows[2];
      for (int s = 0; s < 2; ++s) {
        sides[s]->run(q.sql, {}, &rows[s]);
        if (!q.ordered) std::sort(rows[s].begin(), rows[s].end());
      }
      auto close = [](const std::string& a, const std::string& b) {
        if (a == b) return true;
        char *ea = nullptr, *eb = nullptr;
        const double x = std::strtod(a.c_str(), &ea), y = std::strtod(b.c_str(), &eb);
        return *ea == 0 && *eb == 0 && !a.empty() && !b.empty() &&
               std::abs(x - y) <= 1e-9 * std::max(std::abs(x), std::abs(y));
      };
      same = true;
      for (size_t r = 0; r < rows[0].size() && same; ++r)
        same = rows[0][r].size() == rows[1][r].size() &&
               std::equal(rows[0][r].begin(), rows[0][r].end(), rows[1][r].begin(), close);
    }
    fmt::print("{:<44} {:>9.1f} {:>9.1f} {:>17} {:>9.1f} {:>9.1f} {:>17} {:>7}{}\n", name, bench::median(cpu[0]),
               bench::median(cpu[1]), bench::ratio_text(cpu[1], cpu[0]), bench::median(wall[0]),
               bench::median(wall[1]), bench::ratio_text(wall[1], wall[0]), got[1].rows,
               same ? "" : fmt::format("  MISMATCH: libsqlite3 read {} rows", got[0].rows));
    if (!same) {
      ++mismatches;
      // The rows only one side returned (in sorted order), a few of each.
      std::vector<std::vector<std::string>> rows[2];
      for (int s = 0; s < 2; ++s) {
        sides[s]->run(q.sql, {}, &rows[s]);
        std::sort(rows[s].begin(), rows[s].end());
      }
      for (int s = 0; s < 2; ++s) {
        std::vector<std::vector<std::string>> only_here;
        std::set_difference(rows[s].begin(), rows[s].end(), rows[1 - s].begin(), rows[1 - s].end(),
                            std::back_inserter(only_here));
        for (size_t i = 0; i < only_here.size() && i < 5; ++i)
          fmt::print("    only {}: {}\n", s ? "ours" : "libsqlite3", fmt::join(only_here[i], " | "));
      }
    }
    if (plans) {
      print_plan(*sides[0], "libsqlite3", q.sql);
      print_plan(*sides[1], "ours", q.sql);
    }
    std::fflush(stdout);
  }
  for (auto& s : sides) s.reset();
  std::filesystem::remove_all(dir);
  if (mismatches) {
    std::fprintf(stderr, "tpch_bench: %d queries returned different rows\n", mismatches);
    return 1;
  }
  return 0;
}

/*
 * Puts the shared SQL into one back end's dialect in a single pass, replacing {insertion_order}
 * and parameter marks and copying the rest.
 */
#include "server/storage/sql_connection.h"

namespace jov_server::sql {

std::string InDialect(std::string_view sql, const Dialect& dialect) {
  constexpr std::string_view kInsertionOrder = "{insertion_order}";
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql.substr(i).starts_with(kInsertionOrder)) {
      out += dialect.insertionOrder;
      i += kInsertionOrder.size() - 1;
    } else if (sql[i] == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      // Only the mark is replaced; the digits follow as ordinary characters, so ?12 becomes $12
      // for PostgreSQL.
      out += dialect.parameterMark;
    } else {
      out += sql[i];
    }
  }
  return out;
}

}  // namespace jov_server::sql

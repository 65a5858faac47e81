#include "host/postgres/libpq.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace host::postgres {
namespace {

constexpr const char* kLibrary = "libpq.so.5";

LibPq load() {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw std::runtime_error(
        std::string("cannot load ") + kLibrary +
        ", which a PostgreSQL store needs (Debian package libpq5): " + ::dlerror());
  }
  LibPq table{};
  const auto find = [library](auto& function, const char* name) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
      throw std::runtime_error(std::string(kLibrary) + " has no " + name +
                               ": the PostgreSQL client needs libpq 14 or later");
    }
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
  find(table.PQbackendPID, "PQbackendPID");
  find(table.PQcancel, "PQcancel");
  find(table.PQclear, "PQclear");
  find(table.PQcmdStatus, "PQcmdStatus");
  find(table.PQcmdTuples, "PQcmdTuples");
  find(table.PQconnectPoll, "PQconnectPoll");
  find(table.PQconnectStartParams, "PQconnectStartParams");
  find(table.PQconninfoFree, "PQconninfoFree");
  find(table.PQconninfoParse, "PQconninfoParse");
  find(table.PQconsumeInput, "PQconsumeInput");
  find(table.PQenterPipelineMode, "PQenterPipelineMode");
  find(table.PQerrorMessage, "PQerrorMessage");
  find(table.PQfinish, "PQfinish");
  find(table.PQflush, "PQflush");
  find(table.PQfreeCancel, "PQfreeCancel");
  find(table.PQfreemem, "PQfreemem");
  find(table.PQgetCancel, "PQgetCancel");
  find(table.PQgetResult, "PQgetResult");
  find(table.PQgetisnull, "PQgetisnull");
  find(table.PQgetlength, "PQgetlength");
  find(table.PQgetvalue, "PQgetvalue");
  find(table.PQisBusy, "PQisBusy");
  find(table.PQnfields, "PQnfields");
  find(table.PQntuples, "PQntuples");
  find(table.PQpipelineSync, "PQpipelineSync");
  find(table.PQresStatus, "PQresStatus");
  find(table.PQresultErrorField, "PQresultErrorField");
  find(table.PQresultErrorMessage, "PQresultErrorMessage");
  find(table.PQresultStatus, "PQresultStatus");
  find(table.PQsendPrepare, "PQsendPrepare");
  find(table.PQsendQueryParams, "PQsendQueryParams");
  find(table.PQsendQueryPrepared, "PQsendQueryPrepared");
  find(table.PQsetNoticeReceiver, "PQsetNoticeReceiver");
  find(table.PQsetnonblocking, "PQsetnonblocking");
  find(table.PQsocket, "PQsocket");
  find(table.PQsslInUse, "PQsslInUse");
  find(table.PQsslStruct, "PQsslStruct");
  find(table.PQstatus, "PQstatus");
  find(table.PQtransactionStatus, "PQtransactionStatus");
  return table;
}

}  // namespace

const LibPq& libpq() {
  static const LibPq table = load();
  return table;
}

}  // namespace host::postgres

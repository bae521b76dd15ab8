# Fails when a file under src writes a table (INSERT, UPDATE, DELETE or REPLACE) that is not its
# own: each table of the schema has one writing store, declared below, and every other unit
# reads it or calls that store. The schema's migrations (services/db/schema.cpp) may rewrite any
# table. A table of the schema missing here is an error too, so a new table has to be given
# its writer.
#   cmake -DSOURCE_DIR=<repo> -P check-table-writers.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/report.cmake)

# table: the files of its store (relative to src), separated by ","
set(_writers
  "api_endpoints: services/db/registry_store.cpp"
  "api_key_metadata:"
  "artifacts: services/artifacts/artifact_store.cpp"
  "auth_session: services/db/account_store.cpp"
  "cloud_sync_state:"
  "device_config: services/db/account_store.cpp"
  "expert_profiles: services/experts/expert_store.cpp"
  "extension_resources: services/db/registry_store.cpp"
  "gateway_bindings: services/db/account_store.cpp"
  "legacy_sync_state: services/db/account_store.cpp"
  "mcp_servers: services/db/registry_store.cpp"
  "messages: services/db/session_store.cpp"
  "online_document_categories: services/online_documents/document_store.cpp"
  "online_documents: services/online_documents/document_store.cpp"
  "pellora_marketplace_installations: services/marketplace/installations.cpp"
  "projects: services/db/session_store.cpp"
  "recent_file_workspaces:"
  "session_compaction_maintenance: services/compaction/maintenance_store.cpp"
  "session_compaction_operations: services/compaction/operation_store.cpp"
  "session_inputs: services/session_inputs/input_store.cpp"
  "session_run_checkpoints: services/run_records/run_row.cpp"
  "session_run_turn_events: services/run_store/turn_event_log.cpp"
  "session_trace_events: services/trace_store/trace_db.cpp"
  "sessions: services/db/session_store.cpp"
  "settings: services/db/session_store.cpp"
  "tfs_config: services/tfs_client/config_row.h"
  "tfs_query_preferences: services/tfs_work_items/shortcuts.h"
  "token_usage: services/db/account_store.cpp")
set(_schema services/db/schema.cpp)

set(_bad "")
set(_declared "")
foreach(_entry IN LISTS _writers)
  string(REGEX MATCH "^([a-z_0-9]+):(.*)$" _m "${_entry}")
  set(_table "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" _files)
  string(REPLACE "," ";" _files "${_files}")
  set(_owner_of_${_table} "")
  foreach(_f IN LISTS _files)
    string(STRIP "${_f}" _f)
    list(APPEND _owner_of_${_table} "${_f}")
  endforeach()
  list(APPEND _declared ${_table})
endforeach()

# The tables the schema creates, each of which must be declared.
file(READ ${SOURCE_DIR}/src/${_schema} _schema_text)
string(REGEX MATCHALL "CREATE TABLE (IF NOT EXISTS )?[a-z_0-9]+" _created "${_schema_text}")
set(_tables "")
foreach(_c IN LISTS _created)
  string(REGEX REPLACE "^CREATE TABLE (IF NOT EXISTS )?" "" _t "${_c}")
  list(APPEND _tables ${_t})
endforeach()
list(REMOVE_DUPLICATES _tables)
foreach(_t IN LISTS _tables)
  if(NOT _t IN_LIST _declared)
    string(APPEND _bad "  ${_t}: the schema creates it and no writer is declared for it\n")
  endif()
  foreach(_f IN LISTS _owner_of_${_t})
    if(NOT EXISTS ${SOURCE_DIR}/src/${_f})
      string(APPEND _bad "  ${_t}: its declared writer src/${_f} does not exist\n")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
list(SORT _files)
foreach(_file IN LISTS _files)
  if(_file STREQUAL _schema)
    continue()
  endif()
  file(READ ${SOURCE_DIR}/src/${_file} _text)
  # Statements are split over adjacent string literals and lines: joined, a statement reads as
  # one run of text. The "; " CMake would read as a list separator goes too.
  string(REPLACE ";" " " _text "${_text}")
  string(REGEX REPLACE "\"[ \t\r\n]*\"" "" _text "${_text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " _text "${_text}")
  string(REGEX MATCHALL "(INSERT (OR [A-Z]+ )?INTO|REPLACE INTO|UPDATE( OR [A-Z]+)?|DELETE FROM) (main\\.)?[a-z_0-9]+"
         _writes "${_text}")
  foreach(_w IN LISTS _writes)
    string(REGEX REPLACE "^.* (main\\.)?" "" _t "${_w}")
    if(NOT _t IN_LIST _tables)
      continue()  # a word of a comment, or a table of another database
    endif()
    if(NOT _file IN_LIST _owner_of_${_t})
      if(_owner_of_${_t})
        string(REPLACE ";" ", " _owners "${_owner_of_${_t}}")
        string(APPEND _bad "  src/${_file} writes ${_t} (\"${_w}\"), whose writer is src/${_owners}\n")
      else()
        string(APPEND _bad "  src/${_file} writes ${_t} (\"${_w}\"), which only the schema writes\n")
      endif()
    endif()
  endforeach()
endforeach()

list(LENGTH _tables _n)
layers_report("A table is written outside its store:" "${_bad}" "${_n} tables, each written by its store alone")

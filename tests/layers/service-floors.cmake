# The two floors of src/services, each lowest first. The first holds the records, stores and
# domain rules the rest of the program shares; the second the integrations with outside services
# (accounts, TFS, Lumidex, the marketplace, updates, documents, announcements, the relay, the
# legacy import, the diagnostics export), which build on the first floor and never the other way
# round. A folder includes only itself and folders listed before it; "services" stands for the
# files right in src/services. A new folder is given its place here.
set(service_floors
  records
    "archive auth redaction db project_files artifacts background_results diagnostics git marketplace
     extensions experts endpoints run_records trace_store session_inputs compaction run_store
     chat_dispatch connection_pool expert_teams rules services session_queue terminal"
  integrations
    "account cloud_announcements diagnostics_export gateway online_documents tfs_client legacy_import
     lumidex marketplace_listing packages marketplace_install sidecar tfs_mcp tfs_work_items updater")

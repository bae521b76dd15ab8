# A records floor whose store reaches up into an integration that uses it.
set(service_floors records "db" integrations "tfs")

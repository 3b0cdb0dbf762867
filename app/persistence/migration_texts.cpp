// The migration texts of app.db. A released text is final: its checksum is recorded in every
// database that applied it, so a schema change is always a new entry with the next version.
#include "app/persistence/migrations.hpp"

namespace veldorn::persistence {

namespace {

constexpr std::string_view kMigration1 = R"sql(-- Bookkeeping of applied migrations. Foreign keys are switched on for the migration connection.
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name varchar(255) NOT NULL,
  checksum varchar(128) NOT NULL,
  applied_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP
) STRICT;
)sql";

constexpr std::string_view kMigration2 = R"sql(-- Application settings: one JSON value per key.
CREATE TABLE IF NOT EXISTS app_settings (
  key text PRIMARY KEY,
  value json NOT NULL,
  updated_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP
) STRICT;

CREATE TRIGGER IF NOT EXISTS app_settings_touch_updated_at
AFTER UPDATE OF value ON app_settings
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE app_settings SET updated_at = CURRENT_TIMESTAMP WHERE key = NEW.key;
END;
)sql";

constexpr std::string_view kMigration3 = R"sql(-- Saved connections, their labels, and the triggers that keep them consistent.
CREATE DOMAIN IF NOT EXISTS connection_provider AS text
  CHECK (value IN ('local-file', 'vantu-remote'));
CREATE DOMAIN IF NOT EXISTS validation_status AS text DEFAULT 'unknown'
  CHECK (value IN ('unknown', 'valid', 'invalid'));

CREATE TABLE IF NOT EXISTS saved_connections (
  id uuid PRIMARY KEY DEFAULT (uuid_str(uuid7())),
  display_name varchar(120) NOT NULL,
  provider connection_provider NOT NULL,
  database_url varchar(2048),
  local_path TEXT,
  organization varchar(120),
  database_name varchar(120),
  credential_key varchar(255),
  validation_status validation_status NOT NULL DEFAULT 'unknown',
  validation_error TEXT,
  last_validated_at timestamp,
  last_opened_at timestamp,
  last_successful_connection_at timestamp,
  metadata json NOT NULL DEFAULT '{}',
  created_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (length(display_name) > 0),
  CHECK (
    (provider = 'local-file' AND local_path IS NOT NULL AND database_url IS NULL)
    OR (provider = 'vantu-remote' AND database_url IS NOT NULL
        AND lower(database_url) NOT LIKE 'quorel://%' AND local_path IS NULL)
  )
) STRICT;

CREATE TABLE IF NOT EXISTS connection_labels (
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  label varchar(64) NOT NULL,
  created_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (length(label) > 0),
  PRIMARY KEY (connection_id, label)
) STRICT;

CREATE INDEX IF NOT EXISTS saved_connections_display_name_idx ON saved_connections (display_name);
CREATE INDEX IF NOT EXISTS saved_connections_provider_idx ON saved_connections (provider);
CREATE INDEX IF NOT EXISTS saved_connections_last_opened_idx ON saved_connections (last_opened_at DESC);
CREATE INDEX IF NOT EXISTS saved_connections_last_success_idx
  ON saved_connections (last_successful_connection_at DESC);
CREATE INDEX IF NOT EXISTS connection_labels_label_idx ON connection_labels (label);

CREATE TRIGGER IF NOT EXISTS saved_connections_validate_remote_insert
BEFORE INSERT ON saved_connections
FOR EACH ROW
WHEN NEW.provider = 'vantu-remote'
BEGIN
  SELECT RAISE(ABORT, 'vantu-remote connections require credential_key')
  WHERE NEW.credential_key IS NULL OR length(NEW.credential_key) = 0;
END;

CREATE TRIGGER IF NOT EXISTS saved_connections_validate_remote_update
BEFORE UPDATE OF provider, credential_key ON saved_connections
FOR EACH ROW
WHEN NEW.provider = 'vantu-remote'
BEGIN
  SELECT RAISE(ABORT, 'vantu-remote connections require credential_key')
  WHERE NEW.credential_key IS NULL OR length(NEW.credential_key) = 0;
END;

CREATE TRIGGER IF NOT EXISTS saved_connections_touch_updated_at
AFTER UPDATE OF display_name, provider, database_url, local_path, organization, database_name,
  credential_key, validation_status, validation_error, last_validated_at, last_opened_at,
  last_successful_connection_at, metadata ON saved_connections
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE saved_connections SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
)sql";

constexpr std::string_view kMigration4 = R"sql(-- Recent tables and queries of each saved connection.
CREATE DOMAIN IF NOT EXISTS recent_item_kind AS text
  CHECK (value IN ('table', 'query'));

CREATE TABLE IF NOT EXISTS connection_recent_items (
  id uuid PRIMARY KEY DEFAULT (uuid_str(uuid7())),
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  kind recent_item_kind NOT NULL,
  item_key TEXT NOT NULL,
  title varchar(255) NOT NULL,
  metadata json NOT NULL DEFAULT '{}',
  last_used_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (length(item_key) > 0),
  CHECK (length(title) > 0),
  UNIQUE (connection_id, kind, item_key)
) STRICT;

CREATE INDEX IF NOT EXISTS connection_recent_items_connection_idx
  ON connection_recent_items (connection_id, last_used_at DESC);
)sql";

constexpr std::string_view kMigration5 = R"sql(-- Saved SQL queries of each saved connection.
CREATE TABLE IF NOT EXISTS saved_sql_queries (
  id uuid PRIMARY KEY DEFAULT (uuid_str(uuid7())),
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  title varchar(255) NOT NULL,
  sql TEXT NOT NULL DEFAULT '',
  created_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (length(title) > 0)
) STRICT;

CREATE INDEX IF NOT EXISTS saved_sql_queries_connection_idx
  ON saved_sql_queries (connection_id, updated_at DESC);

CREATE TRIGGER IF NOT EXISTS saved_sql_queries_touch_updated_at
AFTER UPDATE OF title, sql ON saved_sql_queries
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE saved_sql_queries SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
)sql";

constexpr std::string_view kMigration6 = R"sql(-- Whether a saved connection opens its database with MVCC.
ALTER TABLE saved_connections
  ADD COLUMN mvcc_enabled INTEGER NOT NULL DEFAULT 0 CHECK (mvcc_enabled IN (0, 1));

DROP TRIGGER IF EXISTS saved_connections_touch_updated_at;
CREATE TRIGGER IF NOT EXISTS saved_connections_touch_updated_at
AFTER UPDATE OF display_name, provider, database_url, local_path, organization, database_name,
  credential_key, mvcc_enabled, validation_status, validation_error, last_validated_at,
  last_opened_at, last_successful_connection_at, metadata ON saved_connections
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE saved_connections SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
)sql";

constexpr std::string_view kMigration7 = R"sql(-- Connection labels and the metadata column were never used: remove them.
DROP TABLE IF EXISTS connection_labels;
DROP TRIGGER IF EXISTS saved_connections_touch_updated_at;
ALTER TABLE saved_connections DROP COLUMN metadata;
CREATE TRIGGER IF NOT EXISTS saved_connections_touch_updated_at
AFTER UPDATE OF display_name, provider, database_url, local_path, organization, database_name,
  credential_key, mvcc_enabled, validation_status, validation_error, last_validated_at,
  last_opened_at, last_successful_connection_at ON saved_connections
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE saved_connections SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
)sql";

constexpr std::string_view kMigration8 = R"sql(-- Whether a saved connection opens its database with multi-process WAL; never together with MVCC.
ALTER TABLE saved_connections
  ADD COLUMN multiprocess_wal_enabled INTEGER NOT NULL DEFAULT 0 CHECK (multiprocess_wal_enabled IN (0, 1));

DROP TRIGGER IF EXISTS saved_connections_touch_updated_at;
CREATE TRIGGER IF NOT EXISTS saved_connections_touch_updated_at
AFTER UPDATE OF display_name, provider, database_url, local_path, organization, database_name,
  credential_key, mvcc_enabled, multiprocess_wal_enabled, validation_status, validation_error,
  last_validated_at, last_opened_at, last_successful_connection_at ON saved_connections
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE saved_connections SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS saved_connections_reject_mixed_write_modes_insert
BEFORE INSERT ON saved_connections
FOR EACH ROW
WHEN NEW.mvcc_enabled = 1 AND NEW.multiprocess_wal_enabled = 1
BEGIN
  SELECT RAISE(ABORT, 'MVCC and multi-process WAL cannot be enabled together');
END;

CREATE TRIGGER IF NOT EXISTS saved_connections_reject_mixed_write_modes_update
BEFORE UPDATE OF mvcc_enabled, multiprocess_wal_enabled ON saved_connections
FOR EACH ROW
WHEN NEW.mvcc_enabled = 1 AND NEW.multiprocess_wal_enabled = 1
BEGIN
  SELECT RAISE(ABORT, 'MVCC and multi-process WAL cannot be enabled together');
END;
)sql";

constexpr std::string_view kMigration9 = R"sql(-- How BLOB columns are presented, per saved connection, schema, table and column.
CREATE DOMAIN IF NOT EXISTS blob_media_mode AS text
  CHECK (value IN ('off', 'auto'));

CREATE TABLE IF NOT EXISTS blob_media_preferences (
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  schema_name varchar(255) NOT NULL,
  object_name varchar(255) NOT NULL,
  column_name varchar(255) NOT NULL,
  mode blob_media_mode NOT NULL DEFAULT 'auto',
  format_override varchar(64),
  created_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (connection_id, schema_name, object_name, column_name),
  CHECK (length(schema_name) > 0),
  CHECK (length(object_name) > 0),
  CHECK (length(column_name) > 0)
) STRICT;

CREATE TRIGGER IF NOT EXISTS blob_media_preferences_touch_updated_at
AFTER UPDATE OF mode, format_override ON blob_media_preferences
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE blob_media_preferences SET updated_at = CURRENT_TIMESTAMP WHERE connection_id = NEW.connection_id
    AND schema_name = NEW.schema_name
    AND object_name = NEW.object_name
    AND column_name = NEW.column_name;
END;
)sql";

constexpr std::string_view kMigration10 = R"sql(-- Health history of saved connections: snapshots per minute, latency histograms, integrity checks
-- and checkpoint runs. No SQL text, result data, credentials or paths are kept.
CREATE DOMAIN IF NOT EXISTS health_value_state AS text
  CHECK (value IN ('available', 'absent', 'missing', 'permission-denied', 'io-error', 'unsupported', 'overflow', 'unavailable'));
CREATE DOMAIN IF NOT EXISTS health_snapshot_state AS text
  CHECK (value IN ('complete', 'partial', 'failed', 'unsupported'));
CREATE DOMAIN IF NOT EXISTS health_operation_family AS text
  CHECK (value IN ('table-read', 'sql-statement', 'schema', 'mutation', 'other'));
CREATE DOMAIN IF NOT EXISTS health_operation_outcome AS text
  CHECK (value IN ('success', 'failure'));
CREATE DOMAIN IF NOT EXISTS integrity_check_kind AS text
  CHECK (value IN ('quick', 'full'));
CREATE DOMAIN IF NOT EXISTS integrity_check_outcome AS text
  CHECK (value IN ('passed', 'problems-found', 'failed'));
CREATE DOMAIN IF NOT EXISTS health_maintenance_operation AS text
  CHECK (value IN ('wal-checkpoint'));
CREATE DOMAIN IF NOT EXISTS checkpoint_mode AS text
  CHECK (value IN ('passive', 'truncate'));
CREATE DOMAIN IF NOT EXISTS health_maintenance_outcome AS text
  CHECK (value IN ('completed', 'partial-busy', 'failed'));

CREATE TABLE IF NOT EXISTS database_health_samples (
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  minute_started_at_ms INTEGER NOT NULL,
  captured_at_ms INTEGER NOT NULL,
  snapshot_state health_snapshot_state NOT NULL,
  database_file_bytes INTEGER,
  database_file_state health_value_state NOT NULL,
  wal_file_bytes INTEGER,
  wal_file_state health_value_state NOT NULL,
  page_count INTEGER,
  page_count_state health_value_state NOT NULL,
  page_size INTEGER,
  page_size_state health_value_state NOT NULL,
  freelist_pages INTEGER,
  freelist_pages_state health_value_state NOT NULL,
  journal_mode varchar(32),
  journal_mode_state health_value_state NOT NULL,
  mvcc_enabled INTEGER NOT NULL,
  multiprocess_wal_enabled INTEGER NOT NULL,
  error_code varchar(64),
  PRIMARY KEY (connection_id, minute_started_at_ms),
  CHECK (minute_started_at_ms BETWEEN 0 AND 9007199254740991 AND minute_started_at_ms % 60000 = 0),
  CHECK (captured_at_ms >= minute_started_at_ms),
  CHECK (captured_at_ms < minute_started_at_ms + 60000),
  CHECK (captured_at_ms <= 9007199254740991),
  CHECK (database_file_bytes IS NULL OR database_file_bytes BETWEEN 0 AND 9007199254740991),
  CHECK (wal_file_bytes IS NULL OR wal_file_bytes BETWEEN 0 AND 9007199254740991),
  CHECK (page_count IS NULL OR page_count BETWEEN 0 AND 9007199254740991),
  CHECK (page_size IS NULL OR page_size BETWEEN 0 AND 9007199254740991),
  CHECK (freelist_pages IS NULL OR freelist_pages BETWEEN 0 AND 9007199254740991),
  CHECK ((database_file_state = 'available') = (database_file_bytes IS NOT NULL)),
  CHECK ((wal_file_state = 'available') = (wal_file_bytes IS NOT NULL)),
  CHECK ((page_count_state = 'available') = (page_count IS NOT NULL)),
  CHECK ((page_size_state = 'available') = (page_size IS NOT NULL)),
  CHECK ((freelist_pages_state = 'available') = (freelist_pages IS NOT NULL)),
  CHECK ((journal_mode_state = 'available') = (journal_mode IS NOT NULL)),
  CHECK (mvcc_enabled IN (0, 1)),
  CHECK (multiprocess_wal_enabled IN (0, 1)),
  CHECK (NOT (mvcc_enabled = 1 AND multiprocess_wal_enabled = 1)),
  CHECK (error_code IS NULL OR length(error_code) > 0)
) STRICT;

CREATE INDEX IF NOT EXISTS database_health_samples_time_idx ON database_health_samples (captured_at_ms);
CREATE INDEX IF NOT EXISTS database_health_samples_connection_time_idx
  ON database_health_samples (connection_id, captured_at_ms);

CREATE TABLE IF NOT EXISTS database_latency_buckets (
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  minute_started_at_ms INTEGER NOT NULL,
  operation_family health_operation_family NOT NULL,
  outcome health_operation_outcome NOT NULL,
  sample_count INTEGER NOT NULL DEFAULT 0,
  elapsed_sum_ms INTEGER NOT NULL DEFAULT 0,
  elapsed_max_ms INTEGER NOT NULL DEFAULT 0,
  dropped_count INTEGER NOT NULL DEFAULT 0,
  le_1 INTEGER NOT NULL DEFAULT 0,
  le_2 INTEGER NOT NULL DEFAULT 0,
  le_5 INTEGER NOT NULL DEFAULT 0,
  le_10 INTEGER NOT NULL DEFAULT 0,
  le_20 INTEGER NOT NULL DEFAULT 0,
  le_50 INTEGER NOT NULL DEFAULT 0,
  le_100 INTEGER NOT NULL DEFAULT 0,
  le_250 INTEGER NOT NULL DEFAULT 0,
  le_500 INTEGER NOT NULL DEFAULT 0,
  le_1000 INTEGER NOT NULL DEFAULT 0,
  gt_1000 INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (connection_id, minute_started_at_ms, operation_family, outcome),
  CHECK (minute_started_at_ms BETWEEN 0 AND 9007199254740991 AND minute_started_at_ms % 60000 = 0),
  CHECK (sample_count BETWEEN 0 AND 9007199254740991),
  CHECK (elapsed_sum_ms BETWEEN 0 AND 9007199254740991),
  CHECK (elapsed_max_ms BETWEEN 0 AND 9007199254740991),
  CHECK (dropped_count BETWEEN 0 AND 9007199254740991),
  CHECK (le_1 BETWEEN 0 AND 9007199254740991 AND le_2 BETWEEN 0 AND 9007199254740991 AND le_5 BETWEEN 0 AND 9007199254740991 AND le_10 BETWEEN 0 AND 9007199254740991),
  CHECK (le_20 BETWEEN 0 AND 9007199254740991 AND le_50 BETWEEN 0 AND 9007199254740991 AND le_100 BETWEEN 0 AND 9007199254740991 AND le_250 BETWEEN 0 AND 9007199254740991),
  CHECK (le_500 BETWEEN 0 AND 9007199254740991 AND le_1000 BETWEEN 0 AND 9007199254740991 AND gt_1000 BETWEEN 0 AND 9007199254740991),
  CHECK (sample_count = le_1 + le_2 + le_5 + le_10 + le_20 + le_50 + le_100 + le_250 + le_500 + le_1000 + gt_1000)
) STRICT;

CREATE INDEX IF NOT EXISTS database_latency_buckets_time_idx ON database_latency_buckets (minute_started_at_ms);
CREATE INDEX IF NOT EXISTS database_latency_buckets_connection_time_idx
  ON database_latency_buckets (connection_id, minute_started_at_ms);

CREATE TABLE IF NOT EXISTS database_integrity_events (
  id uuid PRIMARY KEY DEFAULT (uuid_str(uuid7())),
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  check_kind integrity_check_kind NOT NULL,
  started_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER NOT NULL,
  elapsed_ms INTEGER NOT NULL,
  outcome integrity_check_outcome NOT NULL,
  problem_count INTEGER NOT NULL DEFAULT 0,
  truncated INTEGER NOT NULL DEFAULT 0,
  error_code varchar(64),
  CHECK (started_at_ms BETWEEN 0 AND 9007199254740991),
  CHECK (completed_at_ms >= started_at_ms),
  CHECK (completed_at_ms <= 9007199254740991),
  CHECK (elapsed_ms BETWEEN 0 AND 9007199254740991),
  CHECK (problem_count BETWEEN 0 AND 9007199254740991),
  CHECK (truncated IN (0, 1)),
  CHECK (error_code IS NULL OR length(error_code) > 0)
) STRICT;

CREATE INDEX IF NOT EXISTS database_integrity_events_time_idx ON database_integrity_events (completed_at_ms);
CREATE INDEX IF NOT EXISTS database_integrity_events_connection_time_idx
  ON database_integrity_events (connection_id, completed_at_ms);

CREATE TABLE IF NOT EXISTS database_maintenance_events (
  id uuid PRIMARY KEY DEFAULT (uuid_str(uuid7())),
  connection_id uuid NOT NULL REFERENCES saved_connections(id) ON DELETE CASCADE,
  operation health_maintenance_operation NOT NULL,
  requested_mode checkpoint_mode NOT NULL,
  active_journal_mode varchar(32) NOT NULL,
  mvcc_enabled INTEGER NOT NULL,
  multiprocess_wal_enabled INTEGER NOT NULL,
  started_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER NOT NULL,
  elapsed_ms INTEGER NOT NULL,
  outcome health_maintenance_outcome NOT NULL,
  busy INTEGER,
  log_frames INTEGER,
  checkpointed_frames INTEGER,
  error_code varchar(64),
  before_captured_at_ms INTEGER,
  before_database_file_bytes INTEGER,
  before_database_file_state health_value_state NOT NULL,
  before_wal_file_bytes INTEGER,
  before_wal_file_state health_value_state NOT NULL,
  before_page_count INTEGER,
  before_page_count_state health_value_state NOT NULL,
  before_page_size INTEGER,
  before_page_size_state health_value_state NOT NULL,
  before_freelist_pages INTEGER,
  before_freelist_pages_state health_value_state NOT NULL,
  before_journal_mode varchar(32),
  before_journal_mode_state health_value_state NOT NULL,
  after_captured_at_ms INTEGER,
  after_database_file_bytes INTEGER,
  after_database_file_state health_value_state NOT NULL,
  after_wal_file_bytes INTEGER,
  after_wal_file_state health_value_state NOT NULL,
  after_page_count INTEGER,
  after_page_count_state health_value_state NOT NULL,
  after_page_size INTEGER,
  after_page_size_state health_value_state NOT NULL,
  after_freelist_pages INTEGER,
  after_freelist_pages_state health_value_state NOT NULL,
  after_journal_mode varchar(32),
  after_journal_mode_state health_value_state NOT NULL,
  CHECK (started_at_ms BETWEEN 0 AND 9007199254740991),
  CHECK (completed_at_ms >= started_at_ms),
  CHECK (completed_at_ms <= 9007199254740991),
  CHECK (elapsed_ms BETWEEN 0 AND 9007199254740991),
  CHECK (mvcc_enabled IN (0, 1)),
  CHECK (multiprocess_wal_enabled IN (0, 1)),
  CHECK (NOT (mvcc_enabled = 1 AND multiprocess_wal_enabled = 1)),
  CHECK (busy IS NULL OR busy BETWEEN 0 AND 9007199254740991),
  CHECK (log_frames IS NULL OR log_frames BETWEEN 0 AND 9007199254740991),
  CHECK (checkpointed_frames IS NULL OR checkpointed_frames BETWEEN 0 AND 9007199254740991),
  CHECK (error_code IS NULL OR length(error_code) > 0),
  CHECK (before_captured_at_ms IS NULL OR before_captured_at_ms BETWEEN 0 AND 9007199254740991),
  CHECK (after_captured_at_ms IS NULL OR after_captured_at_ms BETWEEN 0 AND 9007199254740991),
  CHECK (before_database_file_bytes IS NULL OR before_database_file_bytes BETWEEN 0 AND 9007199254740991),
  CHECK (before_wal_file_bytes IS NULL OR before_wal_file_bytes BETWEEN 0 AND 9007199254740991),
  CHECK (before_page_count IS NULL OR before_page_count BETWEEN 0 AND 9007199254740991),
  CHECK (before_page_size IS NULL OR before_page_size BETWEEN 0 AND 9007199254740991),
  CHECK (before_freelist_pages IS NULL OR before_freelist_pages BETWEEN 0 AND 9007199254740991),
  CHECK (after_database_file_bytes IS NULL OR after_database_file_bytes BETWEEN 0 AND 9007199254740991),
  CHECK (after_wal_file_bytes IS NULL OR after_wal_file_bytes BETWEEN 0 AND 9007199254740991),
  CHECK (after_page_count IS NULL OR after_page_count BETWEEN 0 AND 9007199254740991),
  CHECK (after_page_size IS NULL OR after_page_size BETWEEN 0 AND 9007199254740991),
  CHECK (after_freelist_pages IS NULL OR after_freelist_pages BETWEEN 0 AND 9007199254740991),
  CHECK ((before_database_file_state = 'available') = (before_database_file_bytes IS NOT NULL)),
  CHECK ((before_wal_file_state = 'available') = (before_wal_file_bytes IS NOT NULL)),
  CHECK ((before_page_count_state = 'available') = (before_page_count IS NOT NULL)),
  CHECK ((before_page_size_state = 'available') = (before_page_size IS NOT NULL)),
  CHECK ((before_freelist_pages_state = 'available') = (before_freelist_pages IS NOT NULL)),
  CHECK ((before_journal_mode_state = 'available') = (before_journal_mode IS NOT NULL)),
  CHECK ((after_database_file_state = 'available') = (after_database_file_bytes IS NOT NULL)),
  CHECK ((after_wal_file_state = 'available') = (after_wal_file_bytes IS NOT NULL)),
  CHECK ((after_page_count_state = 'available') = (after_page_count IS NOT NULL)),
  CHECK ((after_page_size_state = 'available') = (after_page_size IS NOT NULL)),
  CHECK ((after_freelist_pages_state = 'available') = (after_freelist_pages IS NOT NULL)),
  CHECK ((after_journal_mode_state = 'available') = (after_journal_mode IS NOT NULL)),
  CHECK (
    (outcome = 'failed' AND busy IS NULL AND log_frames IS NULL AND checkpointed_frames IS NULL)
    OR (outcome <> 'failed' AND busy IS NOT NULL AND log_frames IS NOT NULL AND checkpointed_frames IS NOT NULL)
  )
) STRICT;

CREATE INDEX IF NOT EXISTS database_maintenance_events_time_idx ON database_maintenance_events (completed_at_ms);
CREATE INDEX IF NOT EXISTS database_maintenance_events_connection_time_idx
  ON database_maintenance_events (connection_id, completed_at_ms);
)sql";

constexpr std::string_view kMigration11 = R"sql(-- Secrets named by other rows, and the legacy "secret:" settings moved into them.
CREATE TABLE IF NOT EXISTS app_secrets (
  key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  plaintext_value TEXT NOT NULL,
  created_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK (length(key) > 0),
  CHECK (length(kind) > 0)
) STRICT;

CREATE TRIGGER IF NOT EXISTS app_secrets_touch_updated_at
AFTER UPDATE OF kind, plaintext_value ON app_secrets
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE app_secrets SET updated_at = CURRENT_TIMESTAMP WHERE key = NEW.key;
END;

INSERT INTO app_secrets (key, kind, plaintext_value, created_at, updated_at)
SELECT
  substr(key, 8),
  'remote-auth-token',
  CASE WHEN json_type(value) = 'text' THEN json_extract(value, '$') ELSE NULL END,
  updated_at,
  updated_at
FROM app_settings
WHERE key LIKE 'secret:%';

DELETE FROM app_settings WHERE key LIKE 'secret:%';
)sql";

constexpr std::string_view kMigration12 = R"sql(-- Encrypted local databases: the cipher's name and the secret that holds the key.
ALTER TABLE saved_connections ADD COLUMN encryption_cipher TEXT;
ALTER TABLE saved_connections ADD COLUMN encryption_secret_key TEXT;

DROP TRIGGER IF EXISTS saved_connections_touch_updated_at;
CREATE TRIGGER IF NOT EXISTS saved_connections_touch_updated_at
AFTER UPDATE OF display_name, provider, database_url, local_path, organization, database_name,
  credential_key, encryption_cipher, encryption_secret_key, mvcc_enabled,
  multiprocess_wal_enabled, validation_status, validation_error, last_validated_at,
  last_opened_at, last_successful_connection_at ON saved_connections
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE saved_connections SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS saved_connections_validate_encryption_insert
BEFORE INSERT ON saved_connections
FOR EACH ROW
WHEN (NEW.encryption_cipher IS NULL) <> (NEW.encryption_secret_key IS NULL)
  OR (NEW.encryption_cipher IS NOT NULL AND NEW.provider <> 'local-file')
  OR (NEW.encryption_cipher IS NOT NULL AND length(NEW.encryption_cipher) = 0)
  OR (NEW.encryption_secret_key IS NOT NULL AND length(NEW.encryption_secret_key) = 0)
BEGIN
  SELECT RAISE(ABORT, 'encrypted database configuration requires a local provider, cipher, and secret reference');
END;

CREATE TRIGGER IF NOT EXISTS saved_connections_validate_encryption_update
BEFORE UPDATE OF provider, encryption_cipher, encryption_secret_key ON saved_connections
FOR EACH ROW
WHEN (NEW.encryption_cipher IS NULL) <> (NEW.encryption_secret_key IS NULL)
  OR (NEW.encryption_cipher IS NOT NULL AND NEW.provider <> 'local-file')
  OR (NEW.encryption_cipher IS NOT NULL AND length(NEW.encryption_cipher) = 0)
  OR (NEW.encryption_secret_key IS NOT NULL AND length(NEW.encryption_secret_key) = 0)
BEGIN
  SELECT RAISE(ABORT, 'encrypted database configuration requires a local provider, cipher, and secret reference');
END;
)sql";

constexpr Migration kMigrations[] = {
    {1, "migration-tracking", kMigration1},
    {2, "app-settings", kMigration2},
    {3, "saved-connections", kMigration3},
    {4, "connection-recent-items", kMigration4},
    {5, "saved-sql-queries", kMigration5},
    {6, "saved-connection-mvcc", kMigration6},
    {7, "remove-connection-labels-metadata", kMigration7},
    {8, "saved-connection-multiprocess-wal", kMigration8},
    {9, "blob-media-preferences", kMigration9},
    {10, "database-health-observations", kMigration10},
    {11, "app-secrets", kMigration11},
    {12, "saved-connection-encryption", kMigration12},
};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

}  // namespace veldorn::persistence

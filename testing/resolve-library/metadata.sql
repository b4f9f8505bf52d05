-- Resolve's per-folder summary of a disk library ("Metadata.db").
CREATE TABLE project_metadata (key TEXT, uniqueId TEXT, modDateTime TEXT, width INTEGER, height INTEGER, fps REAL,
  numTimelines INTEGER);

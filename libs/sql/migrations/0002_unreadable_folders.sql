-- The sub-folders the last complete scan of a watched folder could not read: how many, and the first of
-- their paths (a JSON array of at most five texts, as the scan's completed message names them). A scan
-- that reads them all sets them back to 0 and [].
ALTER TABLE watched_folders ADD COLUMN unreadable_folders INTEGER NOT NULL DEFAULT 0;
ALTER TABLE watched_folders ADD COLUMN unreadable_folder_paths TEXT NOT NULL DEFAULT '[]';

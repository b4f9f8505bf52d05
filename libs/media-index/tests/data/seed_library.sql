-- A library of ROWS generated assets over a migrated data.db: realistic codecs, cameras and frame
-- rates, NULLs in every summary column, a literal "Unknown" maker, a removable volume "CARD-1"
-- (every 7th row) and paths under /footage/dayN/.
-- Use: sed 's/ROWS/10000/' seed_library.sql | sqlite3 data.db
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ROWS)
INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key,
                          parser_version, width, height, resolution_label, frame_rate, video_codec, codec_profile,
                          camera_manufacturer, camera_model, shot_at_raw, duration, indexed_at)
SELECT printf('%064x', i),
       CASE WHEN i % 7 = 0 THEN printf('clips/c%06d.mov', i) ELSE printf('/footage/day%d/c%06d.mov', i % 30, i) END,
       printf('c%06d.mov', i), 'mov', 1000000 + i, 1700000000 + i,
       CASE WHEN i % 7 = 0 THEN 'CARD-1' ELSE '' END,
       CASE WHEN i % 50 = 0 THEN '0.6.0' ELSE '0.7.1' END,
       CASE i % 4 WHEN 0 THEN 3840 WHEN 1 THEN 1920 WHEN 2 THEN 1280 ELSE NULL END,
       CASE i % 4 WHEN 0 THEN 2160 WHEN 1 THEN 1080 WHEN 2 THEN 720 ELSE NULL END,
       CASE i % 4 WHEN 0 THEN '4K' WHEN 1 THEN '1080p' WHEN 2 THEN '720p' ELSE NULL END,
       CASE i % 6 WHEN 0 THEN 25.0 WHEN 1 THEN 29.97 WHEN 2 THEN 23.976 WHEN 3 THEN 50.0 WHEN 4 THEN 0 ELSE NULL END,
       CASE i % 5 WHEN 0 THEN 'H.264' WHEN 1 THEN 'H.265' WHEN 2 THEN 'Apple ProRes 422 HQ' WHEN 3 THEN 'H.264' ELSE NULL END,
       CASE i % 5 WHEN 0 THEN 'High' WHEN 1 THEN 'Main 10' ELSE NULL END,
       CASE i % 9 WHEN 0 THEN 'Sony' WHEN 1 THEN 'Canon' WHEN 2 THEN 'ARRI' WHEN 3 THEN 'Blackmagic Design'
                  WHEN 4 THEN 'Panasonic' WHEN 5 THEN 'Unknown' WHEN 6 THEN 'DJI' ELSE NULL END,
       CASE i % 9 WHEN 0 THEN 'FX6' WHEN 1 THEN 'EOS R5' WHEN 2 THEN 'ALEXA Mini LF' WHEN 3 THEN 'URSA Mini Pro 12K'
                  WHEN 4 THEN 'GH6' WHEN 6 THEN 'Mavic 3' ELSE NULL END,
       CASE WHEN i % 11 = 0 THEN NULL
            ELSE printf('2025-10-%02dT%02d:%02d:00', 1 + i % 28, i % 24, i % 60) END,
       10000 + (i % 100) * 100,
       1700000000 + i
FROM n;

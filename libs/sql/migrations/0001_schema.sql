-- Application database schema, version 1.
-- Every table and index of data.db; later changes need a new migration, never an edit here.

-- Render history, event trigger log and webhook configurations

CREATE TABLE render_history (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    job_name      TEXT NOT NULL,
    render_status TEXT NOT NULL CHECK(render_status IN ('complete', 'failed')),
    end_time      INTEGER NOT NULL
);
CREATE TABLE event_trigger_log (
    id                    INTEGER PRIMARY KEY AUTOINCREMENT,
    source_type           TEXT NOT NULL CHECK(source_type IN ('render')),
    source_ids            TEXT NOT NULL,
    trigger_condition     TEXT NOT NULL CHECK(trigger_condition IN ('on_finish', 'on_success', 'on_failure')),
    action_type           TEXT NOT NULL CHECK(action_type IN ('webhook', 'notification', 'publish')),
    notification_platform TEXT,
    triggered_at          INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    trigger_status        TEXT NOT NULL DEFAULT 'success' CHECK(trigger_status IN ('success', 'failed')),
    error_message         TEXT,
    CHECK(action_type != 'publish' OR trigger_condition = 'on_success')
);
CREATE INDEX idx_render_history_end_time ON render_history(end_time DESC);
CREATE INDEX idx_event_trigger_log_source ON event_trigger_log(source_type);
CREATE INDEX idx_event_trigger_log_triggered_at ON event_trigger_log(triggered_at DESC);
CREATE TABLE webhook_configs (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id     TEXT NOT NULL,
    webhook_url    TEXT NOT NULL,
    webhook_method TEXT NOT NULL DEFAULT 'POST',
    custom_headers TEXT,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL,
    UNIQUE(account_id)
);
CREATE INDEX idx_webhook_configs_account ON webhook_configs(account_id);

-- Installed content packs, grade previews, update cache and recognition history

CREATE TABLE installed_products (
    product_id           INTEGER PRIMARY KEY NOT NULL,
    slug                 TEXT NOT NULL,
    title                TEXT NOT NULL,
    product_type         INTEGER NOT NULL,
    version              TEXT NOT NULL,
    sku_id               INTEGER,
    sku_name             TEXT,
    sku_edition          INTEGER,
    creator_vendor       TEXT NOT NULL,
    install_source       TEXT NOT NULL DEFAULT 'purchase' CHECK(install_source IN ('purchase', 'creator_test')),
    version_check_status TEXT NOT NULL DEFAULT 'no_requirement' CHECK(version_check_status IN ('compatible', 'forced', 'no_requirement')),
    manifest_json        TEXT NOT NULL,
    installed_at         INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at           INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE installed_directories (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    product_id    INTEGER NOT NULL,
    path          TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    FOREIGN KEY (product_id) REFERENCES installed_products(product_id) ON DELETE CASCADE
);
CREATE TABLE installed_files (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    product_id    INTEGER NOT NULL,
    path          TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    FOREIGN KEY (product_id) REFERENCES installed_products(product_id) ON DELETE CASCADE
);
CREATE INDEX idx_installed_products_type ON installed_products(product_type);
CREATE INDEX idx_installed_products_vendor ON installed_products(creator_vendor);
CREATE INDEX idx_installed_products_source ON installed_products(install_source);
CREATE INDEX idx_installed_products_installed_at ON installed_products(installed_at DESC);
CREATE INDEX idx_installed_directories_product ON installed_directories(product_id);
CREATE INDEX idx_installed_directories_path ON installed_directories(path);
CREATE INDEX idx_installed_files_product ON installed_files(product_id);
CREATE INDEX idx_installed_files_path ON installed_files(path);
CREATE TABLE grade_previews (
    id             TEXT PRIMARY KEY NOT NULL,
    product_id     INTEGER,
    display_name   TEXT NOT NULL,
    drx_path       TEXT NOT NULL,
    before_img     TEXT NOT NULL,
    after_img      TEXT NOT NULL,
    color_settings TEXT NOT NULL,
    created_at     TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (product_id) REFERENCES installed_products(product_id) ON DELETE CASCADE
);
CREATE INDEX idx_grade_previews_product ON grade_previews(product_id);
CREATE INDEX idx_grade_previews_drx_path ON grade_previews(drx_path);
CREATE TABLE product_update_cache (
    product_id     INTEGER PRIMARY KEY NOT NULL,
    latest_version TEXT NOT NULL,
    changelog      TEXT,
    file_size      INTEGER NOT NULL,
    available_skus TEXT NOT NULL,
    checked_at     INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (product_id) REFERENCES installed_products(product_id) ON DELETE CASCADE
);
CREATE TABLE asr_local_history (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    filename      TEXT NOT NULL,
    original_path TEXT NOT NULL,
    original_name TEXT NOT NULL,
    duration_ms   INTEGER NOT NULL,
    model         TEXT NOT NULL,
    language      TEXT,
    created_at    INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE INDEX idx_asr_local_history_created_at ON asr_local_history(created_at DESC);
CREATE INDEX idx_asr_local_history_filename ON asr_local_history(filename);

-- Media library

CREATE TABLE watched_folders (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    path           TEXT NOT NULL UNIQUE,
    label          TEXT,
    source         TEXT NOT NULL DEFAULT 'custom' CHECK(source IN ('custom', 'resolve')),
    enabled        INTEGER NOT NULL DEFAULT 1,
    last_scan_at   INTEGER,
    total_files    INTEGER NOT NULL DEFAULT 0,
    created_at     INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at     INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    scan_state     TEXT NOT NULL DEFAULT 'never' CHECK(scan_state IN ('never', 'partial', 'complete')),
    parser_version TEXT NOT NULL DEFAULT ''
);
CREATE TABLE media_assets (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    file_hash            TEXT NOT NULL,
    file_path            TEXT NOT NULL,
    file_name            TEXT NOT NULL,
    file_extension       TEXT NOT NULL,
    file_size            INTEGER NOT NULL,
    file_mtime           INTEGER NOT NULL,
    volume_key           TEXT NOT NULL DEFAULT '',
    parser_version       TEXT NOT NULL,
    width                INTEGER,
    height               INTEGER,
    resolution_label     TEXT,
    frame_rate           REAL,
    video_codec          TEXT,
    bit_depth            INTEGER,
    color_gamut          TEXT,
    gamma                TEXT,
    duration             INTEGER,
    audio_codec          TEXT,
    sample_rate          INTEGER,
    audio_channels       INTEGER,
    camera_manufacturer  TEXT,
    camera_model         TEXT,
    lens_model           TEXT,
    format               TEXT,
    sequence_start       INTEGER,
    sequence_end         INTEGER,
    sequence_frame_count INTEGER,
    indexed_at           INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at           INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    codec_profile        TEXT,
    codec_level          TEXT,
    chroma_subsampling   TEXT,
    bit_rate             INTEGER,
    shot_at_raw          TEXT
);
CREATE INDEX idx_media_assets_hash ON media_assets(file_hash);
CREATE UNIQUE INDEX idx_media_assets_vol_path ON media_assets(volume_key, file_path);
CREATE INDEX idx_media_assets_resolution ON media_assets(resolution_label);
CREATE INDEX idx_media_assets_codec ON media_assets(video_codec);
CREATE INDEX idx_media_assets_camera ON media_assets(camera_manufacturer, camera_model);
CREATE INDEX idx_media_assets_frame_rate ON media_assets(frame_rate);
CREATE INDEX idx_media_assets_shot_at_raw ON media_assets(shot_at_raw DESC);
CREATE TABLE removable_volumes (
    volume_key       TEXT PRIMARY KEY,
    volume_name      TEXT NOT NULL,
    capacity_bytes   INTEGER,
    last_mount_point TEXT,
    last_seen_at     INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    last_scan_at     INTEGER,
    enrolled_at      INTEGER
);
CREATE INDEX idx_removable_volumes_last_seen ON removable_volumes(last_seen_at);
CREATE TABLE saved_filters (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    name        TEXT NOT NULL,
    filter_json TEXT NOT NULL,
    sort_order  INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL DEFAULT (strftime('%s','now')),
    updated_at  INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE INDEX idx_saved_filters_order ON saved_filters(sort_order, created_at);

-- AI workflow canvas, canvas assets and workflow runs

CREATE TABLE ai_workflow_projects (
    id                  TEXT PRIMARY KEY NOT NULL,
    name                TEXT NOT NULL,
    description         TEXT NOT NULL DEFAULT '',
    cover_color         TEXT NOT NULL,
    created_at          INTEGER NOT NULL,
    updated_at          INTEGER NOT NULL,
    last_opened_at      INTEGER,
    pinned              INTEGER NOT NULL DEFAULT 0,
    viewport_x          REAL NOT NULL DEFAULT 0,
    viewport_y          REAL NOT NULL DEFAULT 0,
    viewport_zoom       REAL NOT NULL DEFAULT 1,
    pipeline_project_id TEXT REFERENCES drama_projects(id) ON DELETE CASCADE
);
CREATE INDEX idx_ai_workflow_projects_pinned_updated ON ai_workflow_projects(pinned DESC, updated_at DESC);
CREATE INDEX idx_ai_workflow_projects_pipeline ON ai_workflow_projects(pipeline_project_id);
CREATE TABLE ai_workflow_nodes (
    id         TEXT PRIMARY KEY NOT NULL,
    project_id TEXT NOT NULL,
    node_type  TEXT NOT NULL,
    position_x REAL NOT NULL,
    position_y REAL NOT NULL,
    width      REAL,
    height     REAL,
    data       TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (project_id) REFERENCES ai_workflow_projects(id) ON DELETE CASCADE
);
CREATE INDEX idx_ai_workflow_nodes_project ON ai_workflow_nodes(project_id);
CREATE TABLE ai_workflow_edges (
    id             TEXT PRIMARY KEY NOT NULL,
    project_id     TEXT NOT NULL,
    source_node_id TEXT NOT NULL,
    source_port    TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    target_port    TEXT NOT NULL,
    sort_order     REAL NOT NULL,
    FOREIGN KEY (project_id) REFERENCES ai_workflow_projects(id) ON DELETE CASCADE,
    FOREIGN KEY (source_node_id) REFERENCES ai_workflow_nodes(id) ON DELETE CASCADE,
    FOREIGN KEY (target_node_id) REFERENCES ai_workflow_nodes(id) ON DELETE CASCADE
);
CREATE INDEX idx_ai_workflow_edges_project ON ai_workflow_edges(project_id);
CREATE INDEX idx_ai_workflow_edges_source ON ai_workflow_edges(source_node_id);
CREATE INDEX idx_ai_workflow_edges_target ON ai_workflow_edges(target_node_id, target_port, sort_order);
CREATE TABLE assets (
    key                 TEXT PRIMARY KEY NOT NULL,
    name                TEXT NOT NULL,
    type                TEXT NOT NULL,
    description         TEXT NOT NULL DEFAULT '',
    tags                TEXT NOT NULL DEFAULT '[]',
    scope               TEXT NOT NULL DEFAULT 'global',
    pipeline_project_id TEXT,
    created_at          INTEGER NOT NULL,
    updated_at          INTEGER NOT NULL
);
CREATE INDEX idx_assets_type ON assets(type);
CREATE INDEX idx_assets_updated ON assets(updated_at DESC);
CREATE INDEX idx_assets_scope ON assets(scope, pipeline_project_id);
CREATE TABLE asset_looks (
    key            TEXT PRIMARY KEY NOT NULL,
    asset_key      TEXT NOT NULL REFERENCES assets(key) ON DELETE CASCADE,
    name           TEXT NOT NULL,
    gen_spec       TEXT,
    canvas_node_id TEXT,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL
);
CREATE INDEX idx_asset_looks_asset ON asset_looks(asset_key);
CREATE INDEX idx_asset_looks_node ON asset_looks(canvas_node_id);
CREATE TABLE asset_images (
    key        TEXT PRIMARY KEY NOT NULL,
    asset_key  TEXT NOT NULL REFERENCES assets(key) ON DELETE CASCADE,
    look_key   TEXT NOT NULL REFERENCES asset_looks(key) ON DELETE CASCADE,
    ext        TEXT NOT NULL,
    sort_order INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX idx_asset_images_asset ON asset_images(asset_key, sort_order);
CREATE TABLE ai_workflow_runs (
    id            TEXT PRIMARY KEY NOT NULL,
    project_id    TEXT NOT NULL,
    started_at    INTEGER NOT NULL,
    finished_at   INTEGER,
    status        TEXT NOT NULL,
    total_nodes   INTEGER NOT NULL DEFAULT 0,
    success_nodes INTEGER NOT NULL DEFAULT 0,
    failed_nodes  INTEGER NOT NULL DEFAULT 0,
    trigger_kind  TEXT NOT NULL DEFAULT 'run_all',
    FOREIGN KEY (project_id) REFERENCES ai_workflow_projects(id) ON DELETE CASCADE
);
CREATE INDEX idx_ai_workflow_runs_project_started ON ai_workflow_runs(project_id, started_at DESC);
CREATE TABLE ai_workflow_run_node_outputs (
    id                   TEXT PRIMARY KEY NOT NULL,
    run_id               TEXT NOT NULL,
    project_id           TEXT NOT NULL,
    node_id              TEXT,
    node_type            TEXT NOT NULL,
    node_label           TEXT,
    started_at           INTEGER NOT NULL,
    finished_at          INTEGER,
    status               TEXT NOT NULL,
    output_kind          TEXT,
    output_data          TEXT,
    error_message        TEXT,
    elapsed_ms           INTEGER,
    artifacts_cleaned_at INTEGER,
    FOREIGN KEY (run_id) REFERENCES ai_workflow_runs(id) ON DELETE CASCADE,
    FOREIGN KEY (project_id) REFERENCES ai_workflow_projects(id) ON DELETE CASCADE,
    FOREIGN KEY (node_id) REFERENCES ai_workflow_nodes(id) ON DELETE SET NULL
);
CREATE INDEX idx_ai_workflow_outputs_run ON ai_workflow_run_node_outputs(run_id, started_at);
CREATE INDEX idx_ai_workflow_outputs_node ON ai_workflow_run_node_outputs(node_id, started_at DESC);

-- Drama pipeline

CREATE TABLE drama_projects (
    id                         TEXT PRIMARY KEY NOT NULL,
    name                       TEXT NOT NULL,
    script_raw                 TEXT NOT NULL DEFAULT '',
    aspect_ratio               TEXT NOT NULL DEFAULT '9:16',
    resolution                 TEXT,
    episode_duration_target_ms INTEGER,
    pinned                     INTEGER NOT NULL DEFAULT 0,
    created_at                 INTEGER NOT NULL,
    updated_at                 INTEGER NOT NULL,
    last_opened_at             INTEGER,
    skill_config               TEXT NOT NULL DEFAULT '{}',
    mode                       TEXT NOT NULL DEFAULT 'drama'
);
CREATE INDEX idx_drama_projects_pinned_updated ON drama_projects(pinned DESC, updated_at DESC);
CREATE TABLE drama_episodes (
    id         TEXT PRIMARY KEY NOT NULL,
    project_id TEXT NOT NULL REFERENCES drama_projects(id) ON DELETE CASCADE,
    title      TEXT NOT NULL,
    sort_order REAL NOT NULL
);
CREATE INDEX idx_drama_episodes_project ON drama_episodes(project_id, sort_order);
CREATE TABLE drama_beats (
    id                 TEXT PRIMARY KEY NOT NULL,
    episode_id         TEXT NOT NULL REFERENCES drama_episodes(id) ON DELETE CASCADE,
    title              TEXT NOT NULL,
    script_text        TEXT NOT NULL DEFAULT '',
    duration_target_ms INTEGER,
    sort_order         REAL NOT NULL,
    current_plan_id    TEXT
);
CREATE INDEX idx_drama_beats_episode ON drama_beats(episode_id, sort_order);
CREATE TABLE drama_beat_assets (
    beat_id   TEXT NOT NULL REFERENCES drama_beats(id) ON DELETE CASCADE,
    asset_key TEXT NOT NULL,
    look_key  TEXT,
    PRIMARY KEY (beat_id, asset_key)
);
CREATE INDEX idx_drama_beat_assets_asset ON drama_beat_assets(asset_key);
CREATE TABLE drama_beat_plans (
    id           TEXT PRIMARY KEY NOT NULL,
    beat_id      TEXT NOT NULL REFERENCES drama_beats(id) ON DELETE CASCADE,
    skill_params TEXT NOT NULL DEFAULT '{}',
    created_at   INTEGER NOT NULL
);
CREATE INDEX idx_drama_beat_plans_beat ON drama_beat_plans(beat_id, created_at DESC);
CREATE TABLE drama_shots (
    id          TEXT PRIMARY KEY NOT NULL,
    plan_id     TEXT NOT NULL REFERENCES drama_beat_plans(id) ON DELETE CASCADE,
    prompt      TEXT NOT NULL DEFAULT '',
    duration_ms INTEGER NOT NULL DEFAULT 0,
    sort_order  REAL NOT NULL
);
CREATE INDEX idx_drama_shots_plan ON drama_shots(plan_id, sort_order);
CREATE TABLE drama_video_tasks (
    id         TEXT PRIMARY KEY NOT NULL,
    plan_id    TEXT NOT NULL REFERENCES drama_beat_plans(id) ON DELETE CASCADE,
    prompt     TEXT NOT NULL DEFAULT '',
    model      TEXT NOT NULL DEFAULT '',
    params     TEXT NOT NULL DEFAULT '{}',
    status     TEXT NOT NULL DEFAULT 'idle',
    sort_order REAL NOT NULL
);
CREATE INDEX idx_drama_video_tasks_plan ON drama_video_tasks(plan_id, sort_order);
CREATE TABLE drama_task_shots (
    task_id TEXT NOT NULL REFERENCES drama_video_tasks(id) ON DELETE CASCADE,
    shot_id TEXT NOT NULL REFERENCES drama_shots(id) ON DELETE CASCADE,
    PRIMARY KEY (task_id, shot_id)
);
CREATE TABLE drama_task_outputs (
    id                   TEXT PRIMARY KEY NOT NULL,
    task_id              TEXT NOT NULL REFERENCES drama_video_tasks(id) ON DELETE CASCADE,
    attempt              INTEGER NOT NULL,
    status               TEXT NOT NULL,
    output_data          TEXT,
    error_message        TEXT,
    artifacts_cleaned_at INTEGER,
    created_at           INTEGER NOT NULL
);
CREATE INDEX idx_drama_task_outputs_task ON drama_task_outputs(task_id, attempt DESC);
CREATE TABLE drama_skill_templates (
    id         TEXT PRIMARY KEY NOT NULL,
    slot       TEXT NOT NULL,
    name       TEXT NOT NULL,
    content    TEXT NOT NULL,
    builtin    INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_drama_skill_templates_slot ON drama_skill_templates(slot, builtin DESC, updated_at DESC);

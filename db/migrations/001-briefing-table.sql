-- The briefing table as it has been from the start: one row per briefed participant.
-- A database made from db/schema.sql already has it, so every statement here leaves an
-- existing table as it is.
--
-- Each file in this directory is applied once, in the order of its number, by
-- scripts/db migrate, which records it in quendral.schema_migrations; Quendral itself
-- never changes the schema. db/schema.sql stays the description of the current state,
-- and a database made from it gets every file applied on top: write each file so that
-- it changes nothing where its change is already there (CREATE TABLE IF NOT EXISTS,
-- ADD COLUMN IF NOT EXISTS, CREATE INDEX IF NOT EXISTS) and so that it can run again
-- after failing halfway.
CREATE DATABASE IF NOT EXISTS `quendral`
  CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `quendral`.`quendral` (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  instructor_first TEXT NOT NULL,
  instructor_last TEXT NOT NULL,
  date TEXT NOT NULL,
  time TEXT NOT NULL,
  state TEXT NOT NULL,
  location TEXT NOT NULL,
  participant_first TEXT NOT NULL,
  participant_last TEXT NOT NULL,
  company TEXT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

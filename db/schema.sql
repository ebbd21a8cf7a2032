-- The briefing table: one row per briefed participant. The columns after id are those
-- packages/types/fields.hpp describes, in its order; reads name them. Every text column is
-- NOT NULL: an insert always supplies a string, possibly empty.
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

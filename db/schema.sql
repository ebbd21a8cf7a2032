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

-- The seal of each stored briefing, a hash chain written in the briefing's own
-- transaction (docs/seal.md gives the encoding). seq counts from 1 without gaps: the next
-- seal takes the highest seq plus one, so two briefings sealed at once collide on the key
-- and one of them tries again. row_ids lists the rows the seal covers, ascending, comma
-- separated; first_id and last_id are its ends, for finding a row's seal and for walking
-- the rows and the seals side by side. earlier_rows is how many rows the table held below
-- the first seal's rows when the chain began (0 in every later seal). The hashes are
-- SHA-256 in lowercase hex; sealed_at is UTC. The application account may only SELECT
-- and INSERT here, as on the briefing table.
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_seal` (
  seq BIGINT NOT NULL PRIMARY KEY,
  first_id BIGINT NOT NULL,
  last_id BIGINT NOT NULL,
  row_ids MEDIUMTEXT NOT NULL,
  earlier_rows BIGINT NOT NULL,
  prev_hash CHAR(64) NOT NULL,
  hash CHAR(64) NOT NULL,
  sealed_at CHAR(20) NOT NULL,
  KEY by_first (first_id, seq)
) ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_bin;

-- What each briefing row was taught: the title of its briefing's topic (a catalogue's
-- "Thema:" line), written in the same transaction as the row. A table of its own, so
-- the briefing table keeps its ten columns. A row's topic is the one written last for
-- its id: rows left behind by a briefing table emptied on its own are overridden, never
-- a reason to refuse a store. Rows stored before this table existed have none.
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_topic` (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  briefing_id BIGINT NOT NULL,
  topic TEXT NOT NULL,
  KEY briefing_id (briefing_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The name search's index (docs/search.md): each searched name (instructor_first,
-- instructor_last, participant_first, participant_last) with the rows holding it, and for
-- every run of three characters of a name the names holding it. A search asks its LIKE of
-- the few names holding every run of its text, under the table's collation, and so finds
-- the rows a scan finds without reading the others. Stores add their entries in their own
-- transaction; rows added otherwise are indexed by Quendral later (briefing_name_cover
-- says which rows are), and until then a search reads every row as before. Lists of
-- numbers are ascending, written as differences in base-32 digits of five bits
-- (docs/search.md). The application account may only SELECT and INSERT.
--
-- A run of three characters (gram, compared under the collation, so "jur" finds the
-- entries written "Jür") and the names holding it (ids: their name_key, n of them).
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_name_gram` (
  seq BIGINT NOT NULL AUTO_INCREMENT,
  gram VARCHAR(3) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  n INT NOT NULL,
  ids MEDIUMTEXT CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  PRIMARY KEY (gram, seq),
  KEY seq (seq)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A name as stored in the rows of one store or batch, and those rows (ids, n of them).
-- name_key is the store's or batch's cover entry seq times 2^20 plus the name's place.
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_name` (
  name_key BIGINT NOT NULL PRIMARY KEY,
  n INT NOT NULL,
  name TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  ids MEDIUMTEXT CHARACTER SET ascii COLLATE ascii_bin NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Which rows the index holds: each entry stands for row_count rows with ids from
-- first_id to last_id, indexed together (a store's rows, or a batch indexed later). Keyed
-- by its own number: entries left behind by a briefing table emptied on its own make the
-- count disagree (a search then reads every row), never a reason to refuse a store.
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_name_cover` (
  seq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  first_id BIGINT NOT NULL,
  last_id BIGINT NOT NULL,
  row_count BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_bin;

-- The participant number each briefing row had on the briefing page (its login code's
-- number), written in the same transaction as the row, so the attendance sheet numbers
-- its people as the roster did. Like the topic, the number written last for an id is its
-- number. Rows stored before this table existed have none.
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_number` (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  briefing_id BIGINT NOT NULL,
  number BIGINT NOT NULL,
  KEY briefing_id (briefing_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

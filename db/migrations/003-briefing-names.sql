-- 003: the name search's index, in two tables beside the briefing table (as db/schema.sql
-- defines them, where their columns are described). The application account's SELECT,
-- INSERT on them comes with the accounts (scripts/db accounts-sql). Rows stored before
-- this file was applied are indexed by Quendral after its next start; a search reads
-- every row until they are.
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_name_gram` (
  seq BIGINT NOT NULL AUTO_INCREMENT,
  gram VARCHAR(3) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  n INT NOT NULL,
  ids MEDIUMTEXT CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  PRIMARY KEY (gram, seq),
  KEY seq (seq)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `quendral`.`briefing_name_cover` (
  seq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  first_id BIGINT NOT NULL,
  last_id BIGINT NOT NULL,
  row_count BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_bin;

-- 006: the name search's index keyed by names: each name of the rows with the rows holding
-- it (briefing_name, as db/schema.sql defines it), the runs of three characters now
-- listing names instead of rows. The entries 003's index wrote list rows, so they are
-- emptied: Quendral indexes every row again after its next start, and a search reads every
-- row until it has. Stop Quendral before applying this file. The application account's
-- SELECT, INSERT on the new table comes with the accounts (scripts/db accounts-sql).
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_name` (
  name_key BIGINT NOT NULL PRIMARY KEY,
  n INT NOT NULL,
  name TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  ids MEDIUMTEXT CHARACTER SET ascii COLLATE ascii_bin NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
TRUNCATE TABLE `quendral`.`briefing_name`;
TRUNCATE TABLE `quendral`.`briefing_name_gram`;
TRUNCATE TABLE `quendral`.`briefing_name_cover`;

-- The participant number of every briefing row (the number of its login code, as the
-- briefing page showed it), in a table beside the briefing table (as db/schema.sql
-- defines it). The application account's SELECT, INSERT on it comes with the accounts
-- (scripts/db accounts-sql).
CREATE TABLE IF NOT EXISTS `quendral`.`briefing_number` (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  briefing_id BIGINT NOT NULL,
  number BIGINT NOT NULL,
  KEY briefing_id (briefing_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- 004: the briefing seal.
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

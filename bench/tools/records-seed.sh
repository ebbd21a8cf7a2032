# shellcheck shell=bash
# The rows of the record at size, sourced by bench/tools/records.sh and search.sh:
# records_seed FROM TO adds rows FROM to TO (the ids of a table filled only so) as
# briefings of 20 participants; every hundredth participant is named Zander.
records_seed() {
  scripts/db sql quendral --batch <<SQL
INSERT INTO quendral (instructor_first, instructor_last, date, time, state, location,
                      participant_first, participant_last, company)
SELECT CONCAT('Ausbilder', seq DIV 20 % 37), 'Berger', '2026-12-20', '09:00', 'Bayern',
       CONCAT('Halle ', seq DIV 20 % 7), CONCAT('Teilnehmer', seq),
       IF(seq % 100 = 0, 'Zander', CONCAT('Mustermann', seq)), 'Muster GmbH'
FROM seq_$1_to_$2;
SQL
}

-- wrk: a SwitchPower GetStatus SOAP request on every keep-alive request.
local service = os.getenv("SOAP_TYPE")
wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"' .. service .. '#GetStatus"'
wrk.body = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' ..
  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' ..
  '<u:GetStatus xmlns:u="' .. service .. '"></u:GetStatus></s:Body></s:Envelope>'
